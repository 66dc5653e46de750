// conv=resume after a copy that was stopped part-way: the resumed output is
// byte for byte the output of one uninterrupted run with the same operands
// (GNU dd's, or kxdd's own where a cipher is set), or the resume is refused
// and the output left as it was. A stop is modelled by the uninterrupted
// output cut short; a full disk (a file size limit) and SIGINT are real ones.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "kxdd_e2e.h"
#include "support/excerpt.h"
#include "support/faultinject.h"
#include "support/proc.h"

namespace {

using namespace kxdd_e2e;

constexpr int k_wait_ms = 60000;  // generous: only reached when something is wrong
constexpr const char* k_key = "0123456789abcdef";

// The cipher's environment; none without a name.
std::vector<std::string> cipher_env(const char* name) {
    if (!name) return {};
    return {std::string("KX_CRYPT_NAME=") + name, std::string("KX_CRYPT_KEY=") + k_key};
}

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string conv_op(const std::string& conv, bool resume) {
    std::string words = conv;
    if (resume) words += words.empty() ? "resume" : ",resume";
    return words.empty() ? std::string() : "conv=" + words;
}

// The output offset the resumed run starts at, from its "out" device line;
// -1 without one.
long long out_offset(const std::string& err) {
    const std::string text = clean_err(err);
    size_t line = text.find("out type=[");
    if (line == std::string::npos) return -1;
    size_t at = text.find(") offset: ", line);
    if (at == std::string::npos) return -1;
    return std::stoll(text.substr(at + 10));
}

struct copy_setup {
    temp_dir dir;
    std::string in = dir.file("in");
    std::string out = dir.file("out");
    std::string want;  // the output of one uninterrupted run

    // The input, and the output of one run of the copy without a stop.
    void prepare(const std::string& data, const std::vector<std::string>& ops, const std::string& conv,
                 const char* cipher) {
        write_file(in, data);
        const std::string once = dir.file("once");
        std::vector<std::string> args = with({"if=" + in, "of=" + once}, ops);
        if (!conv.empty()) args.push_back(conv_op(conv, false));
        proc_result r;
        if (cipher) {
            r = run_kxdd(args, "", cipher_env(cipher));
        } else {
            args.push_back("status=none");
            r = run_proc(with({"dd"}, args));
        }
        ASSERT_EQ(r.status, 0) << excerpt(r.err);
        want = read_file(once);
        if (cipher) {
            ASSERT_FALSE(want == data) << "not enciphered";
        }
    }

    proc_result resume(const std::vector<std::string>& ops, const std::string& conv, const char* cipher) const {
        return run_kxdd(with({"if=" + in, "of=" + out, conv_op(conv, true)}, ops), "", cipher_env(cipher));
    }
};

// A cut of the uninterrupted output and where the resume goes on: the
// output offset, or -1 when the cut is the whole output (nothing to copy).
struct cut {
    size_t at;
    long long from;
};

struct grid_case {
    const char* name;
    size_t in_size;
    std::vector<std::string> ops;
    const char* conv;    // conv words besides resume
    const char* cipher;  // KX_CRYPT_NAME; none: checked against GNU dd
    std::vector<cut> cuts;
};

void PrintTo(const grid_case& c, std::ostream* os) { *os << c.name; }

// 132452 bytes are 397 blocks of 333 and 253 bytes, padded to 132534;
// 20000 bytes are 4 blocks of 4097 and 3612 bytes, padded to 20485.
const grid_case k_grid_cases[] = {
    // Mid-block, on a boundary, inside the last padded block past the
    // input's end, and the whole padded output.
    {"sync_bs333", 132452, {"bs=333"}, "sync", nullptr,
     {{115469, 115218}, {99900, 99900}, {132500, 132201}, {132534, -1}}},
    // Pairs start at even offsets: an odd boundary (block 301) goes back a block.
    {"swab_sync_bs333", 132452, {"bs=333"}, "swab,sync", nullptr,
     {{115469, 115218}, {100233, 99900}, {132500, 131868}, {132534, -1}}},
    {"sync_bs4097", 20000, {"bs=4097"}, "sync", nullptr, {{5000, 4097}, {8194, 8194}, {20100, 16388}, {20485, -1}}},
    // 16387: four blocks with the last byte held back for its pair.
    {"swab_sync_bs4097", 20000, {"bs=4097"}, "swab,sync", nullptr,
     {{5000, 0}, {12291, 8194}, {16387, 8194}, {20100, 16388}, {20485, -1}}},
    // Each block is enciphered on its own, its last 8 bytes left clear.
    {"aes_bs1000", 10500, {"bs=1000"}, "", "AES_ECB_128", {{2500, 2000}, {3000, 3000}, {10250, 10000}, {10500, -1}}},
    // The key stream goes on from the blocks before the resume.
    {"rc4_bs1000", 10500, {"bs=1000"}, "", "RC4", {{2500, 2000}, {7000, 7000}, {10500, -1}}},
    // The output begins at the seek offset (3000 zero bytes first) and the
    // input at the skip offset: both offsets go on by the same bytes.
    {"skip_seek", 10000, {"bs=1000", "skip=2", "seek=3"}, "", nullptr, {{6500, 6500}, {2000, 3000}, {11000, -1}}},
    // The same with padded blocks, counted from the seek offset (2331).
    {"sync_skip_seek", 10000, {"bs=333", "skip=5", "seek=7"}, "sync", nullptr,
     {{6000, 5994}, {10900, 10656}, {10989, -1}}},
    // Without a transform the copy goes on at the output's size.
    {"plain", 10000, {"bs=1000"}, "", nullptr, {{2500, 2500}, {10000, -1}}},
};

class KxddResumeGrid : public testing::TestWithParam<grid_case> {};

TEST_P(KxddResumeGrid, ResumedOutputIsTheUninterruptedOne) {
    const grid_case& c = GetParam();
    if (!c.cipher) KXDD_E2E_REQUIRE(have_gnu_dd(), "GNU dd (coreutils) is not installed");
    copy_setup s;
    ASSERT_NO_FATAL_FAILURE(s.prepare(random_bytes(c.in_size, 41), c.ops, c.conv, c.cipher));
    for (const cut& k : c.cuts) {
        SCOPED_TRACE(k.at);
        ASSERT_LE(k.at, s.want.size());
        write_file(s.out, s.want.substr(0, k.at));
        proc_result r = s.resume(c.ops, c.conv, c.cipher);
        if (k.from < 0) {
            EXPECT_EQ(r.status, 7) << excerpt(r.err);
            EXPECT_TRUE(contains(clean_err(r.err), " error: no data to copy, the output holds all ")) << excerpt(r.err);
        } else {
            EXPECT_EQ(r.status, 0) << excerpt(r.err);
            EXPECT_EQ(out_offset(r.err), k.from) << excerpt(r.err);
        }
        const std::string got = read_file(s.out);
        EXPECT_EQ(got.size(), s.want.size());
        EXPECT_TRUE(got == s.want) << "the resumed output differs from the uninterrupted one";
    }
}

INSTANTIATE_TEST_SUITE_P(Kxdd, KxddResumeGrid, testing::ValuesIn(k_grid_cases),
                         [](const testing::TestParamInfo<grid_case>& i) { return std::string(i.param.name); });

// A full disk mid-block (a file size limit, SIGXFSZ ignored, so the write
// that reaches it is short and the next fails), then a resume.
struct full_disk_case {
    const char* name;
    size_t in_size;
    std::vector<std::string> ops;
    const char* conv;
    const char* cipher;
    size_t limit;
};

void PrintTo(const full_disk_case& c, std::ostream* os) { *os << c.name; }

const full_disk_case k_full_disk_cases[] = {
    {"sync_bs333", 132452, {"bs=333"}, "sync", nullptr, 115469},
    {"aes_bs1000", 10500, {"bs=1000"}, "", "AES_ECB_256", 2500},
};

class KxddResumeFullDisk : public testing::TestWithParam<full_disk_case> {};

TEST_P(KxddResumeFullDisk, ResumedOutputIsTheUninterruptedOne) {
    const full_disk_case& c = GetParam();
    if (!c.cipher) KXDD_E2E_REQUIRE(have_gnu_dd(), "GNU dd (coreutils) is not installed");
    KXDD_E2E_REQUIRE(have_program("prlimit"), "prlimit (util-linux) is not installed");
    copy_setup s;
    ASSERT_NO_FATAL_FAILURE(s.prepare(random_bytes(c.in_size, 42), c.ops, c.conv, c.cipher));
    std::vector<std::string> argv{"sh", "-c", "trap '' XFSZ; exec prlimit --fsize=" + std::to_string(c.limit) + " \"$@\"",
                                  "sh", kxdd_bin(), "if=" + s.in, "of=" + s.out};
    argv = with(argv, c.ops);
    if (*c.conv) argv.push_back(conv_op(c.conv, false));
    proc_result r = run_proc(argv, "", cipher_env(c.cipher));
    EXPECT_EQ(r.status, 1) << excerpt(r.err);
    ASSERT_EQ(file_size(s.out), static_cast<long long>(c.limit)) << excerpt(r.err);

    r = s.resume(c.ops, c.conv, c.cipher);
    EXPECT_EQ(r.status, 0) << excerpt(r.err);
    EXPECT_TRUE(read_file(s.out) == s.want) << "the resumed output differs from the uninterrupted one";
}

INSTANTIATE_TEST_SUITE_P(Kxdd, KxddResumeFullDisk, testing::ValuesIn(k_full_disk_cases),
                         [](const testing::TestParamInfo<full_disk_case>& i) { return std::string(i.param.name); });

// An RC4 copy stopped by SIGINT while a read of the input is stalled, after
// some blocks were written: the resume goes on with the key stream where
// the stopped run left it.
TEST(KxddResumeStop, Rc4CopyStoppedBySigint) {
    copy_setup s;
    ASSERT_NO_FATAL_FAILURE(s.prepare(random_bytes(1000000, 43), {"bs=1000"}, "", "RC4"));
    {
        fi_options o;
        o.path = s.in;
        o.ranges = {{600000, 600001}};
        o.stall_ms = 30000;
        o.mark = s.dir.file("mark");
        fi_env_guard env(o);
        // env hands kxdd the cipher's entries and becomes it (the same process).
        live_proc p(with(with({"env"}, cipher_env("RC4")), {kxdd_bin(), "if=" + s.in, "of=" + s.out, "bs=1000"}), {});
        ASSERT_TRUE(p.wait_until([&] { return file_size(o.mark) > 0 && file_size(s.out) > 0; }, k_wait_ms))
            << excerpt(p.err());
        p.send(SIGINT);
        EXPECT_EQ(p.finish(), 8) << excerpt(p.err());
    }
    const std::string got = read_file(s.out);
    ASSERT_GT(got.size(), 0u);
    ASSERT_LT(got.size(), s.want.size());
    EXPECT_TRUE(got == s.want.substr(0, got.size())) << "the stopped output is not the start of the copy";

    proc_result r = s.resume({"bs=1000"}, "", "RC4");
    EXPECT_EQ(r.status, 0) << excerpt(r.err);
    EXPECT_TRUE(read_file(s.out) == s.want) << "the resumed output differs from the uninterrupted one";
}

// From a stream too, every block before the last is read whole: a copy
// with padded or enciphered blocks cut mid-block goes on at the last block
// start, the skipped part read and dropped, and ends as one run.
TEST(KxddResumeStream, PaddedOrEncipheredBlocksGoOnAtABlockStart) {
    struct row {
        const char* conv;
        const char* cipher;
    };
    const std::string data = random_bytes(50000, 44);
    for (const row& w : {row{"sync", nullptr}, row{"sync,swab", nullptr}, row{"", "AES_ECB_128"}, row{"", "RC4"}}) {
        SCOPED_TRACE(w.cipher ? w.cipher : w.conv);
        temp_dir dir;
        const std::string out = dir.file("out");
        std::vector<std::string> once{"of=" + out, "bs=333"};
        if (*w.conv) once.push_back(conv_op(w.conv, false));
        proc_result u = run_kxdd(once, data, cipher_env(w.cipher));
        ASSERT_EQ(u.status, 0) << excerpt(u.err);
        const std::string want = read_file(out);
        ASSERT_GT(want.size(), 5000u);
        write_file(out, want.substr(0, 5000));  // cut inside the block at 4995
        proc_result r = run_kxdd({"of=" + out, "bs=333", conv_op(w.conv, true)}, data, cipher_env(w.cipher));
        EXPECT_EQ(r.status, 0) << excerpt(r.err);
        EXPECT_TRUE(read_file(out) == want) << "the resumed output differs from one run";
    }
}

// A resume fed a stream that ends before the part its output holds, or
// exactly where it ends, finds the whole copy there, as a resume from the
// same bytes in a file does: exit 7 and the output as it was (it used to end
// 0, the output left longer than the copy, with "cannot skip to specified
// offset"; or, for a stream as long as the output, 0 with "0+0 records"). A
// plain skip= past the stream's end keeps dd's way: nothing to copy, exit 0.
TEST(KxddResumeStream, AStreamNoLongerThanTheOutputLeavesNothingToCopy) {
    struct row {
        const char* name;
        size_t held;  // bytes the output holds
        std::vector<std::string> ops;
        int status;
    };
    const std::string data = random_bytes(24424, 45);
    const row rows[] = {
        {"resume, output longer than the stream", 24687, {"bs=57344", "conv=resume"}, 7},
        {"resume, output as long as the stream", 24424, {"bs=512", "conv=resume"}, 7},
        {"resume, output as long as the stream, swab", 24424, {"bs=333", "conv=swab,resume"}, 7},
        {"resume, output as long as the stream, count", 24424, {"bs=512", "count=3", "conv=resume"}, 7},
        {"resume, skip past the stream's end", 0, {"bs=512", "skip=100", "conv=resume"}, 7},
        {"copy, skip past the stream's end", 100, {"bs=512", "skip=100", "conv=notrunc"}, 0},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        temp_dir dir;
        const std::string out = dir.file("out");
        // The output holds the stream's start, and bytes behind it.
        std::string held = data.substr(0, std::min(w.held, data.size()));
        if (w.held > data.size()) held += random_bytes(w.held - data.size(), 46);
        write_file(out, held);
        std::vector<std::string> ops{"of=" + out};
        ops.insert(ops.end(), w.ops.begin(), w.ops.end());
        proc_result r = run_kxdd(ops, data);
        EXPECT_EQ(r.status, w.status) << excerpt(r.err);
        EXPECT_TRUE(read_file(out) == held) << "the output changed";
    }
}

// A copy from a stream (a pipe on standard input, a named FIFO) that ends
// inside a block - stopped by SIGINT while it waits for the rest, or because
// the stream's writer went away (as a stop of the whole pipeline makes it) -
// then a resume fed the whole stream again. With conv=sync the block is
// padded either way and the output ends on a block boundary: the resume
// cannot tell it from a whole block, so it copies that block again (it used
// to go on behind it: zero bytes where the input had data, with exit 0). The
// output is that of one uninterrupted run whatever the output blocks, swab
// or cipher.
struct stream_stop_case {
    const char* name;
    bool fifo;
    bool sigint;  // else the writer closes the stream
    std::vector<std::string> ops;
    const char* conv;
    const char* cipher;   // KX_CRYPT_NAME; none: the oracle is GNU dd
    const char* records;  // the first run's
    size_t first;         // bytes the first run writes
};

// Three whole blocks of 64 KiB and 3392 bytes of the fourth (whole groups of
// 16 bytes, which a cipher enciphers as in the whole block).
constexpr size_t k_stream_taken = 200000;

const stream_stop_case k_stream_stop_cases[] = {
    {"pipe_sync", false, true, {"bs=64K"}, "sync", nullptr, "3+1 records in\n4+0 records out\n", 262144},
    {"fifo_sync", true, true, {"bs=64K"}, "sync", nullptr, "3+1 records in\n4+0 records out\n", 262144},
    {"pipe_ended_sync", false, false, {"bs=64K"}, "sync", nullptr, "3+1 records in\n4+0 records out\n", 262144},
    {"fifo_ended_sync", true, false, {"bs=64K"}, "sync", nullptr, "3+1 records in\n4+0 records out\n", 262144},
    {"pipe_sync_reblocked", false, true, {"ibs=64K", "obs=10000"}, "sync", nullptr,
     "3+1 records in\n26+1 records out\n", 262144},
    {"fifo_ended_sync_reblocked", true, false, {"ibs=64K", "obs=7000"}, "sync", nullptr,
     "3+1 records in\n37+1 records out\n", 262144},
    {"pipe_sync_swab", false, true, {"bs=64K"}, "sync,swab", nullptr, "3+1 records in\n4+0 records out\n", 262144},
    {"pipe_sync_aes", false, true, {"bs=64K"}, "sync", "AES_ECB_256", "3+1 records in\n4+0 records out\n", 262144},
    {"fifo_ended_sync_rc4", true, false, {"bs=64K"}, "sync", "RC4", "3+1 records in\n4+0 records out\n", 262144},
    {"pipe_rc4", false, true, {"bs=64K"}, "", "RC4", "3+1 records in\n3+1 records out\n", k_stream_taken},
};

class KxddResumeStreamStop : public testing::TestWithParam<stream_stop_case> {};

TEST_P(KxddResumeStreamStop, TheResumedOutputIsTheUninterruptedOne) {
    const stream_stop_case& c = GetParam();
    if (!c.cipher) KXDD_E2E_REQUIRE(have_gnu_dd(), "GNU dd (coreutils) is not installed");
    copy_setup s;
    const std::string data = random_bytes(1000000, 46);
    ASSERT_NO_FATAL_FAILURE(s.prepare(data, c.ops, c.conv, c.cipher));
    const std::string fifo = s.dir.file("fifo");
    if (c.fifo) {
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    }
    const std::vector<std::string> stream_in = c.fifo ? std::vector<std::string>{"if=" + fifo} : std::vector<std::string>{};
    {
        std::vector<std::string> args = with(with(stream_in, {"of=" + s.out}), c.ops);
        if (*c.conv) args.push_back(conv_op(c.conv, false));
        int writer = -1;
        if (c.fifo) {
            // Read-write: the open does not wait, and the FIFO ends only
            // when the test closes it.
            writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(writer, 0);
        }
        live_proc p(with(with({"env"}, cipher_env(c.cipher)), with({kxdd_bin()}, args)), {.pipe_in = !c.fifo});
        const std::string sent = data.substr(0, k_stream_taken);
        size_t fed = 0;
        auto unread = [&] {
            int n = -1;
            if (!c.fifo) return p.unread_input();
            return ioctl(writer, FIONREAD, &n) == 0 ? n : -1;
        };
        if (c.fifo) {
            ASSERT_TRUE(p.wait_until(
                [&] {
                    ssize_t k = write(writer, sent.data() + fed, sent.size() - fed);
                    if (k > 0) fed += static_cast<size_t>(k);
                    return fed == sent.size();
                },
                k_wait_ms))
                << p.err();
        } else {
            ASSERT_TRUE(p.feed(sent)) << p.err();
        }
        // Every byte is taken; the copy waits for the rest of the block.
        ASSERT_TRUE(p.wait_until([&] { return unread() == 0; }, k_wait_ms)) << p.err();
        if (c.sigint) {
            p.send(SIGINT);
            ASSERT_TRUE(p.wait_until([&] { return p.ended(); }, k_wait_ms)) << "still running after SIGINT";
        } else if (c.fifo) {
            close(writer);
            writer = -1;
        }
        EXPECT_EQ(p.finish(), c.sigint ? 8 : 0) << clean_err(p.err());
        if (writer >= 0) close(writer);
        EXPECT_TRUE(contains(clean_err(p.err()), std::string(c.records) + std::to_string(c.first) + " bytes ("))
            << clean_err(p.err());
    }
    const std::string first = read_file(s.out);
    std::string want_first = s.want.substr(0, k_stream_taken);
    want_first.resize(c.first, '\0');
    EXPECT_TRUE(first == want_first) << "the first run's output: " << first.size() << " bytes";

    std::vector<std::string> args = with(with(stream_in, {"of=" + s.out}), c.ops);
    args.push_back(conv_op(c.conv, true));
    proc_result r;
    if (c.fifo) {
        // The FIFO's writer; killed and reaped with its guard should kxdd
        // never open the FIFO.
        live_proc writer({"sh", "-c", "exec cat \"$1\" >\"$2\"", "sh", s.in, fifo}, {});
        r = run_proc(with(with({"env"}, cipher_env(c.cipher)), with({"timeout", "60", kxdd_bin()}, args)));
        EXPECT_EQ(writer.finish(), 0) << writer.err();
    } else {
        r = run_kxdd(args, data, cipher_env(c.cipher));
    }
    EXPECT_EQ(r.status, 0) << r.err;
    // With conv=sync the last block the output held is copied again; with a
    // cipher alone, the block the output holds a part of.
    EXPECT_EQ(out_offset(r.err), 196608) << r.err;
    const std::string got = read_file(s.out);
    EXPECT_EQ(got.size(), s.want.size());
    EXPECT_TRUE(got == s.want) << "the resumed output differs from the uninterrupted one at byte "
                               << std::mismatch(got.begin(), got.end(), s.want.begin(), s.want.end()).first - got.begin();
}

INSTANTIATE_TEST_SUITE_P(Kxdd, KxddResumeStreamStop, testing::ValuesIn(k_stream_stop_cases),
                         [](const testing::TestParamInfo<stream_stop_case>& i) { return std::string(i.param.name); });

// A resume from a named FIFO goes on behind what the output holds, into a
// file and into a ".kxz" image, as one from a pipe does: a FIFO's size is no
// size (it used to be taken for an empty input: "offset is larger than file
// size", exit 7, and the partial output kept as if it were whole).
TEST(KxddResumeStream, GoesOnFromANamedFifo) {
    temp_dir dir;
    const std::string data = random_bytes(1u << 20, 45);
    const std::string in = dir.file("in"), fifo = dir.file("fifo");
    write_file(in, data);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const bool image : {false, true}) {
        SCOPED_TRACE(image ? "into a .kxz image" : "into a file");
        const std::string out = dir.file(image ? "out.kxz" : "out");
        if (image) {
            // An image left unfinished by a stop while a read was stalled.
            fi_options o;
            o.path = in;
            o.ranges = {{600000, 600001}};
            o.stall_ms = 30000;
            o.mark = dir.file("mark");
            fi_env_guard env(o);
            live_proc p(kxdd_argv({"if=" + in, "of=" + out, "bs=64K"}), {});
            ASSERT_TRUE(p.wait_until([&] { return file_size(o.mark) > 0 && file_size(out) > 0; }, k_wait_ms))
                << p.err();
            p.send(SIGINT);
            ASSERT_EQ(p.finish(), 8) << p.err();
        } else {
            write_file(out, data.substr(0, 300000));
        }
        // The FIFO's writer; killed and reaped with its guard should kxdd
        // never open the FIFO.
        live_proc writer({"sh", "-c", "exec cat \"$1\" >\"$2\"", "sh", in, fifo}, {});
        const proc_result r = run_proc({"timeout", "60", kxdd_bin(), "if=" + fifo, "of=" + out, "bs=64K", "conv=resume"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(writer.finish(), 0) << writer.err();
        const std::string got = image ? run_kxdd({"if=" + out}).out : read_file(out);
        EXPECT_TRUE(got == data) << "the resumed output holds " << got.size() << " bytes, not the input's "
                                 << data.size();
    }
}

// A resume takes the output's bytes for what an earlier copy of the input
// wrote. An old output that no copy reached (a stop that came before the
// output was opened leaves it as it was; conv=notrunc keeps one longer than
// the copy) used to be taken for the copy: the old bytes kept with exit 0,
// or exit 7 when it was long enough. From an input read again at any offset
// the last block the output holds is compared with the input's: other bytes
// refuse the resume (exit 1, the output as it was), also where the input
// changed in that block since; an output that holds the copy's start (and
// more) goes on (or ends 7) as before.
TEST(KxddResumeCheck, AnOutputThatDoesNotHoldTheCopyIsRefused) {
    constexpr const char* k_says = "does not hold what this copy writes there";
    const std::string data = random_bytes(20000, 61);
    struct row {
        const char* name;
        std::string held;  // the output before the resume
        std::vector<std::string> ops;
        int status;
        bool changed;  // the output is the uninterrupted copy afterwards
    };
    const std::string old_short = random_bytes(9000, 62), old_long = random_bytes(30000, 63);
    std::string bent = data.substr(0, 9000);
    bent[8999] ^= 1;  // the input changed at the end of the part copied
    std::string padded = data + std::string(480, '\0');  // 20000 in blocks of 512, padded
    std::string swabbed = data.substr(0, 9001);  // whole blocks of 333 there: only the pairs swapped
    for (size_t i = 0; i + 1 < 9000; i += 2) std::swap(swabbed[i], swabbed[i + 1]);
    swabbed[9000] = data[9001];
    const row rows[] = {
        {"old bytes shorter than the copy", old_short, {"bs=512"}, 1, false},
        {"old bytes longer than the copy", old_long, {"bs=512"}, 1, false},
        {"old bytes as long as the copy", old_long.substr(0, 20000), {"bs=4096"}, 1, false},
        {"old bytes, conv=sync,swab", old_short, {"bs=333", "conv=sync,swab"}, 1, false},
        {"the copy's last byte changed", bent, {"bs=512"}, 1, false},
        {"the copy's start", data.substr(0, 9000), {"bs=512"}, 0, true},
        {"the copy's start, conv=sync,swab", swabbed, {"bs=333", "conv=sync,swab"}, 0, true},
        {"the whole copy padded", padded, {"bs=512", "conv=sync"}, 7, false},
        {"the whole copy and more", data + old_short, {"bs=512"}, 7, false},
    };
    temp_dir dir;
    const std::string in = dir.file("in"), out = dir.file("out"), want = dir.file("want");
    write_file(in, data);
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        std::vector<std::string> once{"if=" + in, "of=" + want};
        once.insert(once.end(), w.ops.begin(), w.ops.end());
        ASSERT_EQ(run_kxdd(once).status, 0);
        write_file(out, w.held);
        std::vector<std::string> ops{"if=" + in, "of=" + out};
        for (const std::string& op : w.ops) ops.push_back(op.rfind("conv=", 0) == 0 ? op + ",resume" : op);
        if (std::none_of(w.ops.begin(), w.ops.end(), [](const std::string& op) { return op.rfind("conv=", 0) == 0; }))
            ops.push_back("conv=resume");
        proc_result r = run_kxdd(ops);
        EXPECT_EQ(r.status, w.status) << excerpt(r.err);
        EXPECT_EQ(contains(clean_err(r.err), k_says), w.status == 1) << excerpt(r.err);
        EXPECT_TRUE(read_file(out) == (w.changed ? read_file(want) : w.held)) << file_size(out);
    }
}

// The MD5 text md5sum prints for a file.
std::string md5_of(const std::string& path) {
    proc_result r = run_proc({"md5sum", path});
    return r.status == 0 ? r.out.substr(0, 32) : std::string();
}

// Standard output that is a file is positioned as a named output is, from
// where it stood: a resume goes on behind what it holds, and reads it back
// for the digests when it is open for reading too. Opened for appending, its
// writes land at its end: a copy adds behind what it holds, a resume goes
// on there, and an offset anywhere else is refused, never written at the end
// as if it had been reached.
constexpr const char* k_sync_stdout =
    "[of] is standard output, which is never cut: sync_mode cuts its output where the input ends (name the file with of=)";

TEST(KxddResumeStdout, GoesOnBehindWhatAFileOnStandardOutputHolds) {
    temp_dir dir;
    const std::string in = dir.file("in"), img = dir.file("img"), tail = dir.file("tail"), head = dir.file("head");
    const std::string data = random_bytes(300001, 45);
    write_file(in, data);
    write_file(tail, data.substr(100000));
    write_file(head, data.substr(0, 100000));
    const std::string md5_all = md5_of(in), md5_tail = md5_of(tail);
    ASSERT_EQ(md5_all.size(), 32u) << "md5sum";
    struct row {
        const char* name;
        const char* redirect;  // how the shell opens standard output
        std::vector<std::string> ops;
        int status;
        std::string want;  // the output afterwards
        std::string says;  // a line of standard error
        long copied;       // bytes the summary counts; -1: no summary
    };
    const std::string appended = data.substr(0, 100000) + data;
    const row rows[] = {
        {"resume, appending", ">>", {"conv=resume", "status=md5"}, 0, data,
         "MD5 (of the 200001 bytes written by this run): " + md5_tail, 200001},
        {"resume, read and write", "1<>", {"conv=resume", "status=md5"}, 0, data, "MD5: " + md5_all, 200001},
        {"resume that would have to go back, appending", ">>", {"conv=resume,sync", "bs=64K"}, 1,
         data.substr(0, 100000),
         "error: it is opened for appending, and this copy can only go on at offset 65536: it is left as it was", -1},
        {"copy, appending", ">>", {"status=md5"}, 0, appended, "MD5: " + md5_all, 300001},
        {"seek, appending", ">>", {"seek=5"}, 1, data.substr(0, 100000),
         "lseek [/dev/stdout] offset=5000 error: it is opened for appending: its writes land at its end (100000)", -1},
        // A file on standard output is positioned, no stream: sync refuses it
        // because it may cut its output, and standard output is never cut;
        // a wipe refuses it opened for appending.
        {"sync, read and write", "1<>", {"sync_mode=1"}, 1, data.substr(0, 100000), k_sync_stdout, -1},
        {"sync, appending", ">>", {"sync_mode=1"}, 1, data.substr(0, 100000), k_sync_stdout, -1},
        {"wipe, appending", ">>", {"clear_mode=0"}, 1, data.substr(0, 100000),
         "[of] is opened for appending: clear_mode needs an output it can write at any offset", -1},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        write_file(img, data.substr(0, 100000));
        std::vector<std::string> argv{"sh", "-c", std::string("f=$1; shift; exec \"$@\" ") + w.redirect + "\"$f\"",
                                      "sh", img, "timeout", "60", kxdd_bin(), "if=" + in, "bs=1000"};
        argv.insert(argv.end(), w.ops.begin(), w.ops.end());
        proc_result r = run_proc(argv);
        EXPECT_EQ(r.status, w.status) << excerpt(r.err);
        EXPECT_TRUE(read_file(img) == w.want) << file_size(img);
        EXPECT_TRUE(contains(clean_err(r.err), w.says + "\n")) << excerpt(r.err);
        if (w.copied >= 0) {
            EXPECT_TRUE(contains(clean_err(r.err), "\n" + std::to_string(w.copied) + " bytes (")) << excerpt(r.err);
        }
    }

    // A seek into a file on standard output writes where GNU dd does.
    KXDD_E2E_REQUIRE(have_gnu_dd(), "GNU dd is missing");
    const std::string ref = dir.file("ref");
    for (const std::string& out : {img, ref}) {
        write_file(out, data.substr(0, 100000));
        const bool dd = out == ref;
        std::vector<std::string> argv{"sh", "-c", "f=$1; shift; exec \"$@\" 1<>\"$f\"", "sh", out};
        if (dd) argv.push_back("dd");
        else argv.insert(argv.end(), {"timeout", "60", kxdd_bin()});
        argv.insert(argv.end(), {"if=" + head, "bs=1000", "seek=30", "count=40", "conv=notrunc"});
        if (dd) argv.push_back("status=none");
        proc_result r = run_proc(argv);
        EXPECT_EQ(r.status, 0) << excerpt(r.err);
    }
    EXPECT_TRUE(read_file(img) == read_file(ref)) << file_size(img) << " bytes, GNU dd " << file_size(ref);
}

// A copy with seek= cuts (here: extends) its output at the seek offset
// before it writes. A first run that failed at that cut (a disk full below
// the offset) left the output shorter than the offset; the resume makes it
// as long as the uninterrupted copy does - also when nothing is left to
// copy (a skip= past the input's end), where it used to end with exit 0
// and the output short.
TEST(KxddResumeFullDisk, AnOutputLeftShortOfTheSeekOffsetIsMadeAsLongAsTheCopy) {
    KXDD_E2E_REQUIRE(have_gnu_dd(), "GNU dd (coreutils) is not installed");
    KXDD_E2E_REQUIRE(have_program("prlimit"), "prlimit (util-linux) is not installed");
    struct row {
        const char* name;
        std::vector<std::string> ops;
    };
    const row rows[] = {
        {"data to copy", {"bs=100", "seek=40", "skip=2"}},
        {"nothing to copy", {"bs=100", "seek=40", "skip=20"}},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        temp_dir d;
        const std::string in = d.file("in"), out = d.file("out"), want = d.file("want");
        write_file(in, random_bytes(1000, 81));
        const std::string old = random_bytes(3000, 82);
        write_file(out, old);
        write_file(want, old);
        std::vector<std::string> dd{"dd", "if=" + in, "of=" + want, "status=none"};
        dd.insert(dd.end(), w.ops.begin(), w.ops.end());
        run_proc(dd);
        std::vector<std::string> first{"sh", "-c", "trap '' XFSZ; exec prlimit --fsize=3500 \"$@\"", "sh", kxdd_bin(),
                                       "if=" + in, "of=" + out};
        first.insert(first.end(), w.ops.begin(), w.ops.end());
        proc_result r = run_proc(first);
        EXPECT_EQ(r.status, 1) << excerpt(r.err);
        ASSERT_TRUE(same_text(read_file(out), old)) << "the failed run changed the output";
        std::vector<std::string> again{"if=" + in, "of=" + out, "conv=resume"};
        again.insert(again.end(), w.ops.begin(), w.ops.end());
        r = run_kxdd(again);
        EXPECT_EQ(r.status, 0) << excerpt(r.err);
        EXPECT_EQ(file_size(out), file_size(want)) << excerpt(r.err);
        EXPECT_TRUE(read_file(out) == read_file(want)) << "the resumed output differs from GNU dd's";
    }
}

}  // namespace
