// The modes that read without copying: digests of the input ("hash_mode"),
// the byte-value table ("bcount_mode"), compares ("diff_mode") and the
// synchronisation of an output ("sync_mode").
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kxdd_e2e.h"
#include "lib/libblock/img_test_util.h"
#include "support/excerpt.h"
#include "support/faultinject.h"
#include "support/proc.h"

namespace {

using namespace kxdd_e2e;

// The first word a digest tool prints for a file.
std::string tool_digest(const std::vector<std::string>& argv, const std::string& path) {
    std::vector<std::string> a = argv;
    a.push_back(path);
    proc_result r;
    try {
        r = run_proc(a);
    } catch (const std::runtime_error&) {
        return {};  // the program is missing
    }
    if (r.status != 0) return {};
    std::string out = r.out;
    // "SM3(file)= hex" of openssl; "hex  file" of the others.
    size_t eq = out.find("= ");
    if (eq != std::string::npos && out.find('(') < eq) return out.substr(eq + 2, out.find('\n') - eq - 2);
    return out.substr(0, out.find_first_of(" \n"));
}

// The digest the summary printed on the line "NAME: hex".
std::string printed_digest(const std::string& err, const std::string& name) {
    std::string key = "\n" + name + ": ";
    std::string text = "\n" + err;
    size_t at = text.find(key);
    if (at == std::string::npos) return {};
    at += key.size();
    return text.substr(at, text.find('\n', at) - at);
}

class KxddModes : public testing::Test {
protected:
    temp_dir dir;
    std::string in = dir.file("in");
    std::string out = dir.file("out");

    proc_result kxdd(std::vector<std::string> args, const std::string& input = {}) {
        args.insert(args.begin(), "timeout");
        args.insert(args.begin() + 1, "120");
        args.insert(args.begin() + 2, kxdd_bin());
        return run_proc(args, input);
    }
};

// ---- hash_mode

TEST_F(KxddModes, HashMatchesTheDigestTools) {
    // Not a multiple of any step, so the last range of each layout is partial.
    write_file(in, random_bytes((3u << 20) + 123, 7));
    struct tool {
        const char* word;
        const char* name;
        std::vector<std::string> argv;
    };
    const tool tools[] = {
        {"md5", "MD5", {"md5sum"}},          {"sha1", "SHA1", {"sha1sum"}},
        {"sha256", "SHA256", {"sha256sum"}}, {"sha512", "SHA512", {"sha512sum"}},
        {"xxh3", "XXH3", {"xxh128sum"}},     {"sm3", "SM3", {"openssl", "dgst", "-sm3"}},
    };
    std::string words;
    for (const auto& t : tools) words += (words.empty() ? "" : ",") + std::string(t.word);
    const std::vector<std::vector<std::string>> layouts = {
        {},                            // 2 MiB blocks, 32 per step: one step
        {"bs=64K", "bs_count=1"},      // 49 steps
        {"bs=1000", "bs_count=7"},     // blocks that split the sectors
        {"bs=1M", "conv=cal_one_task"},
    };
    for (const auto& layout : layouts) {
        std::vector<std::string> args{"if=" + in, "hash_mode=" + words};
        args.insert(args.end(), layout.begin(), layout.end());
        SCOPED_TRACE(layout.empty() ? "defaults" : layout[0]);
        proc_result p = kxdd(args);
        ASSERT_EQ(p.status, 0) << excerpt(p.err);
        std::string err = clean_err(p.err);
        for (const auto& t : tools) {
            std::string want = tool_digest(t.argv, in);
            if (want.empty()) continue;  // the tool cannot do it here
            EXPECT_EQ(printed_digest(err, t.name), want) << t.name << "\n" << excerpt(err);
        }
        EXPECT_TRUE(contains(err, "3145851 bytes (3.0M) hash,")) << excerpt(err);
        // The fixed print order: MD5 and XXH3 before SHA1, SHA512 last.
        EXPECT_LT(err.find("\nMD5: "), err.find("\nXXH3: "));
        EXPECT_LT(err.find("\nXXH3: "), err.find("\nSHA1: "));
        EXPECT_LT(err.find("\nSM3: "), err.find("\nSHA512: "));
        EXPECT_TRUE(contains(err, "in type=[file]")) << excerpt(err);
        EXPECT_FALSE(contains(err, "out type=")) << excerpt(err);
    }
}

// XXH3 alone costs less than the reading. On three processors or more, the
// steps of a plain file that lie inside its size are read ahead by the
// job's reader threads while the reading thread digests (the dbg line of
// the choice names the mode); the digest is xxh128sum's whatever the steps,
// as with the job on one thread.
TEST_F(KxddModes, ACheapDigestReadAheadMatchesItsTool) {
    write_file(in, random_bytes((9u << 20) + 4097, 24));
    const std::string want = tool_digest({"xxh128sum"}, in);
    TEST_REQUIRE(!want.empty(), "xxh128sum is missing");
    const bool readers = cpus_allowed() >= 3;
    struct layout {
        std::vector<std::string> ops;
        bool read_ahead;  // the job's mode on three processors or more
    };
    const layout layouts[] = {
        {{"bs=256K", "bs_count=8"}, true},  // 2 MiB steps: four inside the size, the last past it
        {{"bs=3M", "bs_count=1"}, true},    // blocks of twelve pieces
        {{}, true},                         // 2 MiB blocks, 32 per step: one step past the end
        {{"bs=64K", "bs_count=2"}, false},  // steps too short to share
        {{"bs=1M", "bs_count=4", "conv=cal_one_task"}, false},
    };
    for (const layout& l : layouts) {
        std::vector<std::string> args{"if=" + in, "hash_mode=xxh3", "level=dbg"};
        args.insert(args.end(), l.ops.begin(), l.ops.end());
        SCOPED_TRACE(l.ops.empty() ? "defaults" : l.ops[0] + " " + l.ops[1]);
        proc_result p = kxdd(args);
        ASSERT_EQ(p.status, 0) << excerpt(p.err);
        const std::string err = clean_err(p.err);
        EXPECT_EQ(printed_digest(err, "XXH3"), want) << excerpt(err);
        const char* mode = readers && l.read_ahead ? "hash_cal: mode caller_reading," : "hash_cal: mode caller,";
        EXPECT_TRUE(contains(err, mode)) << mode << "\n" << excerpt(err);
        EXPECT_TRUE(contains(err, "9441281 bytes (9.0M) hash,")) << excerpt(err);
    }
}

// A read that fails at the first, a middle or the last piece of a step, an
// input that ends before its size and reads that come back short end a
// run of XXH3 alone as they end it with the job on one thread: a reader
// thread's read reports nothing, and the reading thread reads again what
// the readers did not read whole - the same exit status, error line and
// digest.
TEST_F(KxddModes, ACheapDigestReadAheadFailsAsOnOneThread) {
    constexpr uint64_t size = 6u << 20, step = 2u << 20, piece = 256u << 10;
    write_file(in, random_bytes(size, 25));
    auto line_of = [](const std::string& err, const std::string& start) {
        size_t at = err.find(start);
        return at == std::string::npos ? std::string() : err.substr(at, err.find('\n', at) - at);
    };
    struct fault {
        const char* name;
        std::vector<std::pair<uint64_t, uint64_t>> ranges;  // failing with EIO
        int64_t data_end;
        size_t short_max;
    };
    const fault faults[] = {
        {"the first piece", {{0, 512}}, -1, 0},
        {"a middle piece of the second step", {{step + 3 * piece + 4096, step + 3 * piece + 4608}}, -1, 0},
        {"the last piece", {{size - 512, size}}, -1, 0},
        {"the input ends inside a piece", {}, static_cast<int64_t>(step + 5 * piece + 1000), 0},
        {"short reads", {}, -1, 3 * 4096 + 1},
    };
    for (const fault& f : faults) {
        SCOPED_TRACE(f.name);
        fi_options o;
        o.path = in;
        if (!f.ranges.empty()) o.err = "EIO";
        o.ranges = f.ranges;
        o.data_end = f.data_end;
        o.short_max = f.short_max;
        fi_env_guard env(o);
        int status[2] = {0, 0};
        std::string error[2], digest[2];
        for (int one_task = 0; one_task <= 1; one_task++) {
            // One quick re-open after a failure, not a minute of them.
            std::vector<std::string> args{"if=" + in, "hash_mode=xxh3", "bs=256K", "bs_count=8", "level=dbg",
                                          "retry_open=1", "retry_delay_seconds=1"};
            if (one_task) args.push_back("conv=cal_one_task");
            proc_result p = kxdd(args);
            const std::string err = clean_err(p.err);
            status[one_task] = p.status;
            error[one_task] = line_of(err, "bd_hash_cal [");
            digest[one_task] = printed_digest(err, "XXH3");
            if (!one_task && cpus_allowed() >= 3) {
                EXPECT_TRUE(contains(err, "hash_cal: mode caller_reading,")) << excerpt(err);
            }
        }
        EXPECT_EQ(status[0], status[1]);
        EXPECT_TRUE(same_text(error[0], error[1]));
        EXPECT_EQ(digest[0], digest[1]);
        if (f.short_max) {
            EXPECT_EQ(status[0], 0);
            EXPECT_EQ(digest[0], tool_digest({"xxh128sum"}, in));
        } else {
            EXPECT_NE(status[0], 0);
            EXPECT_NE(error[0], "");
            EXPECT_EQ(digest[0], "");
        }
    }
}

TEST_F(KxddModes, HashOfAStreamAndOfNothing) {
    std::string data = random_bytes((5u << 20) + 77, 8);
    write_file(in, data);
    std::string md5 = tool_digest({"md5sum"}, in);
    // A pipe: no size, read in order until it ends.
    proc_result p = kxdd({"hash_mode=md5", "bs=1M", "bs_count=2"}, data);
    ASSERT_EQ(p.status, 0) << excerpt(p.err);
    EXPECT_EQ(printed_digest(clean_err(p.err), "MD5"), md5) << excerpt(p.err);
    EXPECT_TRUE(contains(clean_err(p.err), "5242957 bytes")) << excerpt(p.err);

    // "skip" on a pipe drops its blocks first.
    write_file(dir.file("tail"), data.substr(3u << 20));
    p = kxdd({"hash_mode=md5", "bs=1M", "bs_count=1", "skip=3"}, data);
    ASSERT_EQ(p.status, 0) << excerpt(p.err);
    EXPECT_EQ(printed_digest(clean_err(p.err), "MD5"), tool_digest({"md5sum"}, dir.file("tail"))) << excerpt(p.err);

    // A named pipe has no positions either: it is read in order as standard
    // input is, with and without a skip, digested and counted.
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::vector<std::string> ops;
        std::string want;
    } fifo_rows[] = {
        {{"hash_mode=md5", "bs=1M", "bs_count=2"}, "MD5: " + md5},
        {{"hash_mode=md5", "bs=1M", "bs_count=1", "skip=3"}, "MD5: " + tool_digest({"md5sum"}, dir.file("tail"))},
        {{"bcount_mode=1", "bs=1M"}, "5242957 bytes"},
    };
    for (const auto& r : fifo_rows) {
        SCOPED_TRACE(r.ops[0] + " " + r.ops.back());
        // A reader held here while the run goes on: the writer's open
        // returns at once, and once it is let go a writer that the run left
        // behind (a run that never opened the pipe, or left before its end)
        // fails its write (no reader) instead of waiting for ever.
        int hold = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(hold, 0);
        std::thread writer([&] {
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
            int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            for (size_t done = 0; fd >= 0 && done < data.size();) {
                ssize_t n = write(fd, data.data() + done, data.size() - done);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            if (fd >= 0) close(fd);
        });
        std::vector<std::string> args{"if=" + fifo};
        args.insert(args.end(), r.ops.begin(), r.ops.end());
        p = kxdd(args);
        close(hold);
        writer.join();
        ASSERT_EQ(p.status, 0) << excerpt(p.err);
        EXPECT_TRUE(contains(clean_err(p.err), r.want)) << r.want << "\n" << excerpt(p.err);
    }

    // An empty file has the digest of nothing.
    write_file(dir.file("empty"), "");
    p = kxdd({"if=" + dir.file("empty"), "hash_mode=md5,sha1"});
    ASSERT_EQ(p.status, 0) << excerpt(p.err);
    EXPECT_EQ(printed_digest(clean_err(p.err), "MD5"), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(printed_digest(clean_err(p.err), "SHA1"), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST_F(KxddModes, PerBlockDigestsDoNotDependOnTheStep) {
    write_file(in, random_bytes(1000000, 9));
    std::string first;
    for (const char* per_step : {"bs_count=1", "bs_count=5", "bs_count=300"}) {
        proc_result p = kxdd({"if=" + in, "hash_mode=pmd5,pxxh3", "bs=4096", per_step});
        ASSERT_EQ(p.status, 0) << excerpt(p.err);
        std::string got = printed_digest(clean_err(p.err), "PMD5") + printed_digest(clean_err(p.err), "PXXH3");
        ASSERT_EQ(got.size(), 64u) << excerpt(p.err);
        if (first.empty()) first = got;
        EXPECT_EQ(got, first) << per_step;
    }
}

// The per-block digests of a regular file, which the pool's threads read
// themselves, equal those of the caller's thread alone ("cal_one_task") and
// the values of an independent oracle (hashlib, XXH3 and a bitwise CRC-8 in
// Python), for one step and for steps of several blocks, the last one short.
TEST_F(KxddModes, PerBlockDigestsOfAFileReadOnEveryCore) {
    write_file(in, random_bytes((5u << 20) + 4097, 21));
    struct layout {
        std::vector<std::string> args;
        const char* pmd5;
        const char* psha256;
        const char* pxxh3;
    };
    const char* md5_256k = "6b8322094e174cbd3a4ccad71f0ec64d";
    const char* sha256_256k = "3e74fab93aae369728b927ea66ade3da90ffe178317901340bde038d504ec911";
    const char* xxh3_256k = "b419631c9e852a0c9679fea5610efaa8";
    const layout layouts[] = {
        {{"bs=2M", "bs_count=3"}, "22928041380504443b228c09909b2021",
         "f340e08efda28b9832a32f12be61cd8ed43defa6d239e40f450e3c99cae9dfc9", "e3ca0101037fd3287ed6136131e2bdb3"},
        {{"bs=256K", "bs_count=8"}, md5_256k, sha256_256k, xxh3_256k},
        {{"bs=256K", "bs_count=3"}, md5_256k, sha256_256k, xxh3_256k},
    };
    for (const layout& l : layouts) {
        for (bool one_task : {false, true}) {
            std::vector<std::string> args{"if=" + in, "hash_mode=psha256,pxxh3,pmd5"};
            args.insert(args.end(), l.args.begin(), l.args.end());
            if (one_task) args.push_back("conv=cal_one_task");
            SCOPED_TRACE(l.args[0] + " " + l.args[1] + (one_task ? " cal_one_task" : ""));
            proc_result p = kxdd(args);
            ASSERT_EQ(p.status, 0) << excerpt(p.err);
            std::string err = clean_err(p.err);
            EXPECT_EQ(printed_digest(err, "PMD5"), l.pmd5) << excerpt(err);
            EXPECT_EQ(printed_digest(err, "PSHA256"), l.psha256) << excerpt(err);
            EXPECT_EQ(printed_digest(err, "PXXH3"), l.pxxh3) << excerpt(err);
            EXPECT_TRUE(contains(err, "5246977 bytes (5.0M) hash,")) << excerpt(err);
        }
    }
}

// A read error inside a step of per-block digests: the step is read again
// the one way it always is, so the run ends as with the caller's thread
// alone - the same error line and no digest. An error that comes only once
// is met by the pool's threads; the step read again is whole and the
// digests are right.
TEST_F(KxddModes, PerBlockDigestsThroughReadErrors) {
    write_file(in, random_bytes((5u << 20) + 4097, 21));
    const std::vector<std::string> base{"if=" + in, "hash_mode=psha256", "bs=256K", "bs_count=8"};
    auto error_line = [](const std::string& err) {
        size_t at = err.find("bd_hash_cal [");
        return at == std::string::npos ? std::string() : err.substr(at, err.find('\n', at) - at);
    };
    fi_options o;
    o.path = in;
    o.err = "EACCES";
    o.ranges = {{3u << 20, (3u << 20) + 512}};
    std::string lines[2];
    int status[2] = {0, 0};
    {
        fi_env_guard env(o);
        for (int one_task = 0; one_task <= 1; one_task++) {
            // Two quick re-opens, not a minute of them.
            std::vector<std::string> args = base;
            args.insert(args.end(), {"retry_open=1", "retry_delay_seconds=1"});
            if (one_task) args.push_back("conv=cal_one_task");
            proc_result p = kxdd(args);
            status[one_task] = p.status;
            lines[one_task] = error_line(clean_err(p.err));
            EXPECT_FALSE(contains(clean_err(p.err), "PSHA256:")) << excerpt(p.err);
        }
    }
    EXPECT_NE(status[0], 0);
    EXPECT_EQ(status[0], status[1]);
    EXPECT_NE(lines[0], "");
    EXPECT_TRUE(same_text(lines[0], lines[1]));

    o.fail_count = 1;
    fi_env_guard env(o);
    proc_result p = kxdd(base);
    ASSERT_EQ(p.status, 0) << excerpt(p.err);
    EXPECT_EQ(printed_digest(clean_err(p.err), "PSHA256"),
              "3e74fab93aae369728b927ea66ade3da90ffe178317901340bde038d504ec911")
        << excerpt(p.err);
}

TEST_F(KxddModes, HashFailuresPrintNoDigest) {
    std::string data = random_bytes(1u << 20, 10);
    write_file(in, data);
    // A read error that is not a media error ends the run: no digest at all.
    fi_options o;
    o.path = in;
    o.err = "EACCES";
    o.ranges = {{600000, 600512}};
    fi_env_guard env(o);
    proc_result p = kxdd({"if=" + in, "hash_mode=md5", "bs=64K", "bs_count=1"});
    EXPECT_NE(p.status, 0) << excerpt(p.err);
    EXPECT_FALSE(contains(clean_err(p.err), "MD5:")) << excerpt(p.err);
    EXPECT_TRUE(contains(clean_err(p.err), "bd_hash_cal [")) << excerpt(p.err);
}

// An unreadable sector in the second step of 2 MiB: the failure names the
// offset of the read that met it, not the start of the step, whatever the
// job that read it (the caller's thread alone, or the pool first).
TEST_F(KxddModes, JobFailuresNameTheOffsetOfTheFailingRead) {
    write_file(in, random_bytes(4u << 20, 13));
    write_file(out, read_file(in));
    constexpr uint64_t bad = (3u << 20) + 3584;  // sector 6151, step 1 of 64K x 32
    struct fail_case {
        std::vector<std::string> ops;
        const char* call;
    };
    const fail_case cases[] = {
        {{"hash_mode=md5"}, "bd_hash_cal"},
        {{"hash_mode=md5,psha256", "conv=cal_one_task"}, "bd_hash_cal"},
        {{"bcount_mode=1"}, "bd_count_cal"},
        {{"of=" + out, "diff_mode=byte"}, "bd_hash_cal"},
    };
    fi_options o;
    o.path = in;
    o.err = "EIO";
    o.ranges = {{bad, bad + 512}};
    fi_env_guard env(o);
    for (const fail_case& c : cases) {
        SCOPED_TRACE(c.ops[0] + (c.ops.size() > 1 ? " " + c.ops[1] : ""));
        std::vector<std::string> args{"timeout", "120", kxdd_bin(), "if=" + in, "bs=64K"};
        args.insert(args.end(), c.ops.begin(), c.ops.end());
        proc_result p = run_err_file(dir.path, args);
        EXPECT_EQ(p.status, 1) << excerpt(p.err);  // an unreadable sector ends these modes
        const std::string err = clean_err(p.err);
        EXPECT_TRUE(contains(err, std::string(c.call) + " [" + in + "] offset=" + std::to_string(bad) + " error: "))
            << excerpt(err);
        EXPECT_FALSE(contains(err, "offset=2097152 error")) << excerpt(err);
    }
}

// A run with a count reads the steps it counts and nothing past them, in
// every mode of the job: one digest on its thread, two side by side, XXH3
// alone (read ahead by reader threads on three processors or more),
// per-block digests on the pool, byte counts; in steps of one small read and
// in steps whose last piece is small. An unreadable sector right behind the
// counted steps leaves the run whole - exit 0, the digests of the counted
// bytes alone (the tools' digests of `head -c`; for per-block digests and
// counts, kxdd's own run over those bytes) - while one inside the last step
// fails it, naming its offset.
TEST_F(KxddModes, ACountedRunReadsNothingPastItsSteps) {
    struct alg {
        const char* op;
        std::vector<std::pair<const char*, std::vector<std::string>>> printed;  // name, tool (none: kxdd's own)
    };
    const alg algs[] = {
        {"hash_mode=md5", {{"MD5", {"md5sum"}}}},
        {"hash_mode=sha256", {{"SHA256", {"sha256sum"}}}},
        {"hash_mode=xxh3", {{"XXH3", {"xxh128sum"}}}},
        {"hash_mode=md5,sha1", {{"MD5", {"md5sum"}}, {"SHA1", {"sha1sum"}}}},
        {"hash_mode=pmd5,psha256", {{"PMD5", {}}, {"PSHA256", {}}}},
        {"bcount_mode=1", {}},
    };
    struct layout {
        const char* bs;
        const char* bs_count;
        uint64_t step;
    };
    const layout layouts[] = {
        {"bs=512", "bs_count=32", 16384},              // one read a step
        {"bs=4K", "bs_count=513", (2u << 20) + 4096},  // 2 MiB steps with a last piece of 4 KiB
    };
    TEST_REQUIRE(have_program("xxh128sum"), "xxh128sum is missing");
    const std::string data = random_bytes(9u << 20, 26);
    write_file(in, data);
    const std::string head = dir.file("head");
    // The byte-count table, from its header to the line of 0xFF.
    auto table_of = [](const std::string& err) {
        size_t at = err.find("Hex\tDec\tChr\tNo\t%\n");
        size_t last = at == std::string::npos ? at : err.find("\nFF\t", at);
        return last == std::string::npos ? std::string() : err.substr(at, err.find('\n', last + 1) - at);
    };
    for (const layout& l : layouts) {
        for (uint64_t count : {1u, 3u}) {
            const uint64_t end = l.step * count;
            write_file(head, data.substr(0, end));
            for (const alg& a : algs) {
                SCOPED_TRACE(std::string(a.op) + " " + l.bs + " " + l.bs_count + " count=" + std::to_string(count));
                const std::vector<std::string> ops{a.op, l.bs, l.bs_count};
                // kxdd's own run over the counted bytes alone, where no tool digests them.
                std::string want;
                if (a.printed.empty() || a.printed[0].second.empty()) {
                    std::vector<std::string> exact{"if=" + head};
                    exact.insert(exact.end(), ops.begin(), ops.end());
                    proc_result w = kxdd(exact);
                    ASSERT_EQ(w.status, 0) << excerpt(w.err);
                    want = clean_err(w.err);
                }
                fi_options o;
                o.path = in;
                o.err = "EIO";
                for (uint64_t bad : {end, end - 1024}) {
                    const bool inside = bad < end;
                    o.ranges = {{bad, bad + 512}};
                    fi_env_guard env(o);
                    std::vector<std::string> args{"if=" + in, "count=" + std::to_string(count)};
                    args.insert(args.end(), ops.begin(), ops.end());
                    proc_result p = kxdd(args);
                    const std::string err = clean_err(p.err);
                    if (inside) {
                        EXPECT_EQ(p.status, 1) << excerpt(err);
                        const std::string call = a.printed.empty() ? "bd_count_cal [" : "bd_hash_cal [";
                        EXPECT_TRUE(contains(err, call + in + "] offset=" + std::to_string(bad) + " error: "))
                            << excerpt(err);
                        for (const auto& [name, tool] : a.printed)
                            EXPECT_EQ(printed_digest(err, name), "") << name;
                        continue;
                    }
                    EXPECT_EQ(p.status, 0) << excerpt(err);
                    if (p.status != 0) continue;
                    EXPECT_TRUE(contains(err, "\n" + std::to_string(end) + " bytes (")) << excerpt(err);
                    for (const auto& [name, tool] : a.printed) {
                        const std::string digest = tool.empty() ? printed_digest(want, name) : tool_digest(tool, head);
                        ASSERT_FALSE(digest.empty()) << name << "\n" << excerpt(want);
                        EXPECT_EQ(printed_digest(err, name), digest) << name;
                    }
                    if (a.printed.empty()) {
                        ASSERT_NE(table_of(want), "") << excerpt(want);
                        EXPECT_TRUE(same_text(table_of(err), table_of(want))) << excerpt(err);
                    }
                }
            }
        }
    }
}

// A partition ("?vol_idx=") is read up to the end of its window and no
// further, counted or not: an unreadable sector right behind the window,
// or behind the counted steps inside it, leaves the run whole. Per-block
// digests run on the pool with the caller's reads here (the pool's threads
// read plain files only), and match kxdd's over the volume's bytes cut out.
TEST_F(KxddModes, APartitionIsReadUpToItsEndAndNoFurther) {
    const std::string sfdisk = img_test::find_tool("sfdisk");
    TEST_REQUIRE(!sfdisk.empty(), "sfdisk is missing");
    constexpr uint64_t start = 1u << 20, size = 6u << 20, step = 16384;  // sectors 2048 to 14335; 512 x 32
    write_file(in, random_bytes(16u << 20, 27));
    proc_result made = run_proc({sfdisk, "-q", in}, "label: dos\nstart=2048,size=12288,type=83\n");
    ASSERT_EQ(made.status, 0) << excerpt(made.err);
    const std::string data = read_file(in);
    const std::string cut = dir.file("cut");
    for (const char* op : {"hash_mode=md5", "hash_mode=pmd5", "bcount_mode=1"}) {
        for (uint64_t count : {0u, 3u}) {
            const uint64_t len = count ? count * step : size;
            SCOPED_TRACE(std::string(op) + " count=" + std::to_string(count));
            write_file(cut, data.substr(start, len));
            proc_result want = kxdd({"if=" + cut, op, "bs=512"});
            ASSERT_EQ(want.status, 0) << excerpt(want.err);
            const std::string oracle = clean_err(want.err);
            fi_options o;
            o.path = in;
            o.err = "EIO";
            o.ranges = {{start + len, start + len + 512}};
            fi_env_guard env(o);
            std::vector<std::string> args{"if=" + in + "?vol_idx=1", op, "bs=512"};
            if (count) args.push_back("count=" + std::to_string(count));
            proc_result p = kxdd(args);
            const std::string err = clean_err(p.err);
            EXPECT_EQ(p.status, 0) << excerpt(err);
            if (p.status != 0) continue;
            EXPECT_TRUE(contains(err, "\n" + std::to_string(len) + " bytes (")) << excerpt(err);
            if (std::string(op) == "hash_mode=md5") {
                EXPECT_EQ(printed_digest(err, "MD5"), tool_digest({"md5sum"}, cut));
            }
            EXPECT_EQ(printed_digest(err, "PMD5"), printed_digest(oracle, "PMD5"));
            if (op[0] == 'b') {
                const size_t at = oracle.find("Hex\tDec");
                ASSERT_NE(at, std::string::npos) << excerpt(oracle);
                EXPECT_TRUE(contains(err, oracle.substr(at, oracle.find("\nFF\t", at) - at))) << excerpt(err);
            }
        }
    }
}

// Where the input ends against "count" and "skip": hashing and counting end
// as the copy of the same range does, with its exit status, and a run that
// ends well reports the bytes the copy wrote, digested as md5sum digests
// them. An input that delivers less than its own size claims fails in every
// mode and shows no digest.
TEST_F(KxddModes, TheEndOfTheInputEndsEveryModeAsTheCopy) {
    const std::string data = random_bytes(100000, 12);  // 24 blocks of 4096 and 1696 bytes
    write_file(in, data);
    struct end_case {
        const char* name;
        bool pipe;
        std::vector<std::string> ops;
        int copy_status;
        int cal_status;           // of hash_mode and bcount_mode
        int64_t data_end = -1;    // the file's reads find no data from here on
    };
    const end_case cases[] = {
        {"file_count_to_the_end", false, {"count=25"}, 0, 0},
        {"file_count_window", false, {"skip=3", "count=10"}, 0, 0},
        {"file_count_past_the_end", false, {"count=1000"}, 1, 1},
        {"file_skip_past_the_end", false, {"skip=30"}, 0, 0},
        {"file_skip_past_the_end_count", false, {"skip=30", "count=2"}, 1, 1},
        {"pipe_count_to_the_end", true, {"count=25"}, 0, 0},
        {"pipe_count_window", true, {"skip=3", "count=10"}, 0, 0},
        {"pipe_count_past_the_end", true, {"count=1000"}, 1, 1},
        {"pipe_skip_past_the_end_count", true, {"skip=30", "count=2"}, 1, 1},
        // The data stops at 60000 of 100000 bytes: the copy says the input
        // ended short of its size, the digest job finds the end of the file
        // early.
        {"file_stops_short_of_its_size", false, {"retry_open=0", "retry_delay_seconds=0"}, 1, 7, 60000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> src;
        if (!c.pipe) src.push_back("if=" + in);
        const std::string input = c.pipe ? data : std::string();
        fi_options o;
        o.path = in;
        o.data_end = c.data_end;
        std::optional<fi_env_guard> env;
        if (c.data_end >= 0) env.emplace(o);
        auto run = [&](std::vector<std::string> mode) {
            mode.insert(mode.begin(), src.begin(), src.end());
            mode.insert(mode.end(), c.ops.begin(), c.ops.end());
            return kxdd(mode, input);
        };
        std::filesystem::remove(out);
        proc_result copy = run({"of=" + out, "bs=4096"});
        ASSERT_EQ(copy.status, c.copy_status) << excerpt(copy.err);
        const std::string copied = read_file(out);
        write_file(dir.file("copied"), copied);
        const std::string bytes_line = "\n" + std::to_string(copied.size()) + " bytes (";
        proc_result hash = run({"hash_mode=md5,pmd5", "bs_count=1", "bs=4096"});
        proc_result count = run({"bcount_mode=byte", "bs_count=1", "bs=4096"});
        EXPECT_EQ(hash.status, c.cal_status) << excerpt(hash.err);
        EXPECT_EQ(count.status, c.cal_status) << excerpt(count.err);
        const std::string herr = "\n" + clean_err(hash.err), cerr = "\n" + clean_err(count.err);
        if (c.cal_status == 0) {
            EXPECT_EQ(printed_digest(herr, "MD5"), tool_digest({"md5sum"}, dir.file("copied"))) << excerpt(herr);
            EXPECT_EQ(printed_digest(herr, "PMD5").size(), 32u) << excerpt(herr);
        } else {
            EXPECT_FALSE(contains(herr, "MD5:")) << excerpt(herr);
        }
        // The copy counts what it wrote, also when that is nothing; every byte
        // it took was hashed and counted, and nothing more (a failed run that
        // took nothing prints no summary).
        if (c.copy_status == 0 || !copied.empty()) {
            EXPECT_TRUE(contains("\n" + clean_err(copy.err), bytes_line)) << bytes_line << excerpt(copy.err);
        }
        if (c.data_end >= 0) {
            EXPECT_TRUE(copied == data.substr(0, static_cast<size_t>(c.data_end))) << copied.size();
            EXPECT_TRUE(contains(clean_err(copy.err), "the input ended at offset 60000, short of its size at the open "
                                                      "(100000 bytes): 15 blocks read (14 whole, 1 partial)"))
                << excerpt(copy.err);
        }
        if (c.data_end < 0 && (c.copy_status == 0 || !copied.empty())) {
            EXPECT_TRUE(contains(herr, bytes_line)) << bytes_line << excerpt(herr);
            EXPECT_TRUE(contains(cerr, bytes_line)) << bytes_line << excerpt(cerr);
        }
        if (c.copy_status == 1 && c.data_end < 0) {
            for (const auto* err : {&copy.err, &hash.err, &count.err})
                EXPECT_TRUE(contains(clean_err(*err), "the input ended before count=")) << excerpt(*err);
            EXPECT_FALSE(contains(herr, "bd_hash_cal [")) << excerpt(herr);
            EXPECT_FALSE(contains(cerr, "bd_count_cal [")) << excerpt(cerr);
        }
    }
}

TEST_F(KxddModes, HashOfAMissingInput) {
    proc_result p = kxdd({"if=" + dir.file("missing"), "hash_mode=md5"});
    EXPECT_EQ(p.status, 1) << excerpt(p.err);
    const std::string err = clean_err(p.err);
    EXPECT_TRUE(contains(err, "open [" + dir.file("missing") + "] error: No such file or directory\n")) << excerpt(err);
    EXPECT_FALSE(contains(err, "MD5:")) << excerpt(err);
}

// The hash and byte-count modes read the input alone and the wipe writes
// the output alone: the operands of the side a mode does not have (of=,
// seek=, oflag=; if=, skip=, iflag=) are not used, and conv=resume is a
// copy's only. They used to reach the positioning of a device the run had
// not opened ("panic_handler(): signo=11", exit 254), or move a compare by
// the output's length.
TEST_F(KxddModes, OperandsOfASideTheModeDoesNotHaveAreNotUsed) {
    const std::string data = random_bytes(300000, 63);
    write_file(in, data);
    const std::string md5_all = tool_digest({"md5sum"}, in);
    write_file(dir.file("tail"), data.substr(1));
    const std::string md5_tail = tool_digest({"md5sum"}, dir.file("tail"));
    ASSERT_EQ(md5_all.size(), 32u) << "md5sum";
    const std::string other = dir.file("other");
    struct row {
        std::vector<std::string> ops;
        std::string md5;  // the digest printed
    };
    const row hashes[] = {
        {{"seek=1"}, md5_all},
        {{"oflag=seek_bytes", "seek=512"}, md5_all},
        {{"of=" + other, "seek=1"}, md5_all},
        {{"of=" + other, "oflag=seek_bytes,direct", "seek=3"}, md5_all},
        {{"of=" + other, "conv=resume"}, md5_all},
        {{"seek=18446744073709551615"}, md5_all},
        // offset= moves both sides: here the input alone.
        {{"offset=1"}, md5_tail},
        {{"offset=1", "of=" + other, "conv=resume"}, md5_tail},
    };
    for (const row& w : hashes) {
        for (const char* mode : {"hash_mode=md5", "bcount_mode=1"}) {
            std::vector<std::string> args{"if=" + in, mode, "bs=4096"};
            args.insert(args.end(), w.ops.begin(), w.ops.end());
            SCOPED_TRACE(testing::PrintToString(args));
            const proc_result p = kxdd(args);
            EXPECT_EQ(p.status, 0) << p.err;
            const std::string err = clean_err(p.err);
            if (mode[0] == 'h') {
                EXPECT_EQ(printed_digest(err, "MD5"), w.md5) << err;
            } else {
                EXPECT_TRUE(contains(err, std::to_string(w.md5 == md5_all ? data.size() : data.size() - 1) +
                                              " bytes (")) << err;
            }
            EXPECT_FALSE(exists(other)) << "an output the mode does not have was made";
        }
    }

    // A wipe has no input: its if=, skip= and iflag= words are not used.
    for (const std::vector<std::string>& ops :
         {std::vector<std::string>{"skip=1"}, {"iflag=skip_bytes", "skip=3"}, {"if=" + dir.file("missing")},
          {"if=" + in, "skip=18446744073709551615"}, {"conv=resume"}, {"offset=1000"}}) {
        std::vector<std::string> args{"of=" + out, "clear_mode=0", "bs=1000"};
        args.insert(args.end(), ops.begin(), ops.end());
        SCOPED_TRACE(testing::PrintToString(args));
        write_file(out, data);
        const proc_result p = kxdd(args);
        EXPECT_EQ(p.status, 0) << p.err;
        // offset= is the wipe's seek: it starts there.
        const size_t from = ops[0] == "offset=1000" ? 1000 : 0;
        EXPECT_TRUE(read_file(out) == data.substr(0, from) + std::string(data.size() - from, '\0'));
    }

    // A compare and a sync go over their whole ranges with conv=resume, as
    // without it (the input's start used to be moved by the output's length).
    write_file(out, data.substr(0, 200000) + std::string(100000, 'x'));
    for (const char* mode : {"diff_mode=byte", "diff_mode=bin"}) {
        const proc_result p = kxdd({"if=" + in, "of=" + out, mode, "conv=resume"});
        EXPECT_EQ(p.status, 5) << p.err;
        EXPECT_TRUE(read_file(out) == data.substr(0, 200000) + std::string(100000, 'x'));
    }
    write_file(out, data.substr(0, 200000));
    const proc_result p = kxdd({"if=" + in, "of=" + out, "sync_mode=1", "conv=resume"});
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_TRUE(read_file(out) == data);
}

// ---- bcount_mode

TEST_F(KxddModes, ByteCountTable) {
    std::string data = std::string(1000, 'a') + std::string(24, '\0') + std::string(3, '\xff');
    write_file(in, data);
    for (const char* step : {"bs=100", "bs=4096"}) {
        SCOPED_TRACE(step);
        proc_result p = kxdd({"if=" + in, "bcount_mode=byte", step});
        ASSERT_EQ(p.status, 0) << excerpt(p.err);
        std::string err = clean_err(p.err);
        EXPECT_TRUE(contains(err, "Hex\tDec\tChr\tNo\t%\n")) << excerpt(err);
        EXPECT_TRUE(contains(err, "\n61\t97\ta\t1000\t")) << excerpt(err);
        EXPECT_TRUE(contains(err, "\n00\t0\t.\t24\t")) << excerpt(err);
        EXPECT_TRUE(contains(err, "\nFF\t255\t.\t3\t")) << excerpt(err);
        EXPECT_TRUE(contains(err, "\n62\t98\tb\t0\t")) << excerpt(err);
        EXPECT_TRUE(contains(err, "1027 bytes (1.0K) bcount,")) << excerpt(err);
    }
    // A pipe is counted to its end.
    proc_result p = kxdd({"bcount_mode=byte", "bs=64"}, data);
    ASSERT_EQ(p.status, 0) << excerpt(p.err);
    EXPECT_TRUE(contains(clean_err(p.err), "\n61\t97\ta\t1000\t")) << excerpt(p.err);
}

// ---- diff_mode

struct diff_case {
    const char* name;
    std::vector<std::string> ops;
    size_t in_size;
    size_t out_size;
    std::vector<size_t> changed;  // offsets changed in the output
    int status;
    const char* verdict;
    std::vector<std::string> lines;  // more lines the summary must hold
};

TEST_F(KxddModes, CompareTable) {
    std::vector<size_t> hundred;
    for (size_t i = 0; i < 100; ++i) hundred.push_back(300000 + i * 1000);
    const diff_case cases[] = {
        {"same, byte", {"diff_mode=byte"}, 3u << 20, 3u << 20, {}, 0, "diff_same=[YES]", {}},
        {"same, bin", {"diff_mode=bin"}, 3u << 20, 3u << 20, {}, 0, "diff_same=[YES]", {}},
        {"both empty", {"diff_mode=byte"}, 0, 0, {}, 0, "diff_same=[YES]", {}},
        {"one byte, byte records",
         {"diff_mode=byte"}, 3u << 20, 3u << 20, {2000000}, 5, "diff_same=[NO not same!!!]",
         {"Offsets:\n0x1e8480:\t ", "1 Show, 1 (1) difference(s) found"}},
        {"one byte, block records",
         {"diff_mode=bs"}, 3u << 20, 3u << 20, {2000000}, 5, "diff_same=[NO not same!!!]",
         {"Offsets:\n0x1e0000\n", "1 Show, 1 (1) difference(s) found"}},
        {"one byte, bin", {"diff_mode=bin"}, 3u << 20, 3u << 20, {2000000}, 5, "diff_same=[NO not same!!!]",
         {"Offsets:\n0x1e8480:\t ", "1 Show, 1 (1) difference(s) found"}},
        {"first and last byte",
         {"diff_mode=byte", "bs=4096", "bs_count=3"}, 100000, 100000, {0, 99999}, 5, "diff_same=[NO not same!!!]",
         {"Offsets:\n0x0:\t ", "\n0x1869f:\t ", "2 Show, 2 (2) difference(s) found"}},
        {"100 bytes, 8 kept", {"diff_mode=byte"}, 1u << 20, 1u << 20, hundred, 5, "diff_same=[NO not same!!!]",
         {"8 Show, 100 (100) difference(s) found"}},
        {"unequal length", {"diff_mode=byte"}, 10u << 20, 12u << 20, {}, 6, "diff_same=[Unequal length]", {}},
        {"unequal length, bin", {"diff_mode=bin"}, 1u << 20, 1000, {}, 6, "diff_same=[Unequal length]", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string a = random_bytes(std::max(c.in_size, c.out_size), 11);
        std::string b = a.substr(0, c.out_size);
        a.resize(c.in_size);
        for (size_t off : c.changed) b[off] = static_cast<char>(b[off] ^ 0x5a);
        write_file(in, a);
        write_file(out, b);
        std::vector<std::string> args{"if=" + in, "of=" + out};
        args.insert(args.end(), c.ops.begin(), c.ops.end());
        proc_result p = kxdd(args);
        EXPECT_EQ(p.status, c.status) << excerpt(p.err);
        std::string err = clean_err(p.err);
        EXPECT_TRUE(contains(err, std::string(c.verdict) + "\n")) << excerpt(err);
        for (const auto& l : c.lines) EXPECT_TRUE(contains(err, l)) << l << "\n" << excerpt(err);
        if (c.changed.empty()) {
            EXPECT_FALSE(contains(err, "Offsets:")) << excerpt(err);
        }
        if (c.changed.size() == 1 && c.lines.size() && contains(c.lines[0], ":\t")) {
            // Both bytes of the record: the input's, then the output's.
            char want[16];
            snprintf(want, sizeof want, "%02x %02x\n", static_cast<uint8_t>(a[c.changed[0]]),
                     static_cast<uint8_t>(b[c.changed[0]]));
            EXPECT_TRUE(contains(err, want)) << excerpt(want) << "\n" << excerpt(err);
        }
        // Neither side was changed by the compare.
        EXPECT_TRUE(read_file(in) == a);
        EXPECT_TRUE(read_file(out) == b);
    }
}

TEST_F(KxddModes, UnreadableBytesAreNeverCalledTheSame) {
    // Both sides hold the same bytes, but one sector of the input cannot be
    // read: the compare may not answer YES.
    std::string data = random_bytes(1u << 20, 12);
    write_file(in, data);
    write_file(out, data);
    fi_options o;
    o.path = in;
    o.err = "EIO";
    o.ranges = {{300000, 300512}};
    fi_env_guard env(o);
    for (const char* mode : {"diff_mode=byte", "diff_mode=bin"}) {
        SCOPED_TRACE(mode);
        proc_result p = kxdd({"if=" + in, "of=" + out, mode});
        EXPECT_NE(p.status, 0) << excerpt(p.err);
        const std::string err = clean_err(p.err);
        EXPECT_FALSE(contains(err, "diff_same=[YES]")) << excerpt(err);
        // The compare ran to its end and says why it gives no verdict.
        EXPECT_TRUE(contains(err, "no difference in the bytes that could be read: no verdict\n")) << excerpt(err);
        EXPECT_TRUE(contains(err, "65536 bytes could not be read: they were not compared\n")) << excerpt(err);
    }
}

TEST_F(KxddModes, StopsWithExit8AndNoVerdictOrDigest) {
    // A hash waiting for its input: SIGINT ends it at once, without a digest.
    {
        live_proc p(kxdd_argv({"hash_mode=md5", "bs=64K", "bs_count=1"}), {.pipe_in = true});
        ASSERT_TRUE(p.feed(random_bytes(100000, 15)));
        ASSERT_TRUE(p.wait_until([&] { return contains(clean_err(p.err()), "in type="); }, 60000)) << excerpt(p.err());
        p.send(SIGINT);
        // The input stays open: only the stop can end the run.
        ASSERT_TRUE(p.wait_until([&] { return p.ended(); }, 60000)) << excerpt(p.err());
        EXPECT_EQ(p.finish(), 8) << excerpt(p.err());
        EXPECT_FALSE(contains(clean_err(p.err()), "MD5:")) << excerpt(p.err());
    }
    // XXH3 alone with a read of the second step held up, where reader
    // threads read ahead: SIGINT ends it without a digest.
    std::string data = random_bytes(4u << 20, 16);
    write_file(in, data);
    {
        const std::string mark = dir.file("stalls");
        write_file(mark, "");
        fi_options o;
        o.path = in;
        o.ranges = {{(2u << 20) + 4096, (2u << 20) + 4608}};
        o.stall_ms = 5000;
        o.mark = mark;
        fi_env_guard env(o);
        live_proc p(kxdd_argv({"if=" + in, "hash_mode=xxh3", "bs=256K", "bs_count=8"}), {});
        ASSERT_TRUE(p.wait_until([&] { return !read_file(mark).empty(); }, 60000)) << excerpt(p.err());
        p.send(SIGINT);
        EXPECT_EQ(p.finish(60000), 8) << excerpt(p.err());
        EXPECT_FALSE(contains(clean_err(p.err()), "XXH3:")) << excerpt(p.err());
    }
    // A compare whose reads are slow: stopped part way, it gives no verdict.
    write_file(out, data);
    fi_options o;
    o.path = in;
    o.stall_ms = 100;
    fi_env_guard env(o);
    live_proc p(kxdd_argv({"if=" + in, "of=" + out, "diff_mode=bin", "bs=4096"}), {});
    // A progress line: some blocks were compared, so a summary follows.
    ASSERT_TRUE(p.wait_until([&] { return !progress_lines(p.err()).empty(); }, 60000)) << excerpt(p.err());
    p.send(SIGINT);
    EXPECT_EQ(p.finish(60000), 8) << excerpt(p.err());
    std::string err = clean_err(p.err());
    EXPECT_FALSE(contains(err, "diff_same=[YES]")) << excerpt(err);
    EXPECT_TRUE(contains(err, "no verdict")) << excerpt(err);
}

// ---- sync_mode

TEST_F(KxddModes, SyncMakesTheOutputTheInput) {
    std::string data = random_bytes((12u << 20) + 5, 13);
    struct sync_case {
        const char* name;
        std::string output;
        std::vector<std::string> ops;
        std::string want;
        const char* line;
    };
    std::string shorter = data.substr(0, 11u << 20);
    shorter[70000] = static_cast<char>(shorter[70000] ^ 1);  // one sub-block of 64 KiB to rewrite
    std::string longer = data + random_bytes(3u << 20, 14);
    longer[5u << 20] = static_cast<char>(longer[5u << 20] ^ 1);
    std::string limited_want = longer;
    limited_want[5u << 20] = data[5u << 20];
    const sync_case cases[] = {
        {"same", data, {}, data, "Sync 0 (0) Bytes"},
        {"shorter output", shorter, {}, data, "Sync 1114117 (1.1M) Bytes"},
        {"longer output is cut", longer, {}, data, "Sync 65536 (64.0K) Bytes"},
        {"empty output", std::string(), {}, data, "Sync 12582917 (12.0M) Bytes"},
        // With a count only the steps run; what lies behind stays.
        {"count keeps the rest", longer, {"bs_count=16", "count=6"}, limited_want, "Check 6291456 (6.0M)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(in, data);
        write_file(out, c.output);
        std::vector<std::string> args{"if=" + in, "of=" + out, "sync_mode=1"};
        args.insert(args.end(), c.ops.begin(), c.ops.end());
        proc_result p = kxdd(args);
        ASSERT_EQ(p.status, 0) << excerpt(p.err);
        std::string err = clean_err(p.err);
        EXPECT_TRUE(contains(err, c.line)) << excerpt(err);
        EXPECT_TRUE(contains(err, "Check ")) << excerpt(err);
        std::string got = read_file(out);
        EXPECT_EQ(got.size(), c.want.size());
        EXPECT_TRUE(got == c.want);
        EXPECT_TRUE(read_file(in) == data);
    }
}

// One sector of the input cannot be read. A sync writes only what it read
// and what differs: the output keeps its own bytes where the input failed, a
// difference elsewhere is still mended, and the run ends as a failed read
// (exit 1), never 0. A compare records no difference for the bytes it
// could not read, and without any other difference it ends as a failed read
// too, with no verdict.
TEST_F(KxddModes, SyncAndCompareLeaveOutWhatCouldNotBeRead) {
    const std::string data = random_bytes(1u << 20, 17);
    constexpr size_t k_bad = 299520;      // sector 585, unreadable
    constexpr size_t k_in_hole = 299600;  // inside it: the output's byte differs from the input's
    constexpr size_t k_elsewhere = 700000;
    std::string differs = data;
    differs[k_in_hole] = static_cast<char>(differs[k_in_hole] ^ 0x5a);
    differs[k_elsewhere] = static_cast<char>(differs[k_elsewhere] ^ 0x5a);
    std::string mended = differs;  // the sync's result: only the readable difference mended
    mended[k_elsewhere] = data[k_elsewhere];
    const std::string unread_line = " of the input could not be read: the output keeps its own bytes there\n";

    struct unread_case {
        const char* name;
        std::vector<std::string> ops;
        std::string output;
        std::string want;  // the output after the run
        int status;
        std::vector<std::string> lines;
        std::vector<std::string> absent;
    };
    // The sync writes (and counts) only the sub-blocks that differ in the
    // bytes it read: the one around k_elsewhere, never the readable rest of
    // the step that holds the unreadable sector.
    const std::string one_sub = "Sync 65536 (64.0K) Bytes";
    const unread_case cases[] = {
        {"sync", {"sync_mode=1"}, differs, mended, 1, {unread_line, one_sub}, {}},
        {"sync, nothing else differs", {"sync_mode=1"}, data, data, 1, {unread_line, "Sync 0 (0) Bytes"}, {}},
        {"sync, bad_read pattern",
         {"sync_mode=1", "conv=bad_read", "bad_fill_str=XYZ"}, differs, mended, 1,
         {"\n512 bytes (512) " + unread_line.substr(1), "bad_bytes: 512 (512)", one_sub}, {}},
        // Steps of 64 KiB in sub-blocks of 4 KiB: the steps without the
        // sector are compared by their digests, the one with it piece by piece.
        {"sync, small steps", {"sync_mode=1", "bs=4096", "bs_count=16"}, differs, mended, 1,
         {unread_line, "Sync 4096 (4.0K) Bytes"}, {}},
        {"compare by digests", {"diff_mode=byte"}, differs, differs, 5,
         {"diff_same=[NO not same!!!]\n", "Offsets:\n0xaae60:\t ", "1 Show, 1 (1) difference(s) found"}, {"0x49"}},
        {"compare by digests, nothing else differs", {"diff_mode=byte"}, data, data, 1,
         {"bytes could not be read: they were not compared"}, {"diff_same=", "Offsets:"}},
        {"compare byte for byte", {"diff_mode=bin"}, differs, differs, 5,
         {"diff_same=[NO not same!!!]\n", "Offsets:\n0xaae60:\t ", "1 Show, 1 (1) difference(s) found"}, {"0x49"}},
        {"compare byte for byte, nothing else differs", {"diff_mode=bin"}, data, data, 1,
         {"bytes could not be read: they were not compared"}, {"diff_same=", "Offsets:"}},
        {"compare with bad_read pattern", {"diff_mode=byte", "conv=bad_read", "bad_fill_str=XYZ"}, differs, differs, 5,
         {"Offsets:\n0xaae60:\t ", "1 Show, 1 (1) difference(s) found"}, {"0x49"}},
    };
    fi_options o;
    o.path = in;
    o.err = "EIO";
    o.ranges = {{k_bad, k_bad + 512}};
    fi_env_guard env(o);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(in, data);
        write_file(out, c.output);
        std::vector<std::string> args{"if=" + in, "of=" + out};
        args.insert(args.end(), c.ops.begin(), c.ops.end());
        proc_result p = kxdd(args);
        EXPECT_EQ(p.status, c.status) << excerpt(p.err);
        std::string err = clean_err(p.err);
        for (const auto& l : c.lines) EXPECT_TRUE(contains(err, l)) << l << "\n" << excerpt(err);
        for (const auto& l : c.absent) EXPECT_FALSE(contains(err, l)) << l << "\n" << excerpt(err);
        EXPECT_FALSE(contains(err, "diff_same=[YES]")) << excerpt(err);
        std::string got = read_file(out);
        EXPECT_EQ(got.size(), c.want.size());
        EXPECT_TRUE(got == c.want) << "the output's own bytes at " << k_in_hole << ": "
                                   << (got.size() > k_in_hole && got[k_in_hole] == c.want[k_in_hole] ? "kept" : "lost");
        EXPECT_FALSE(contains(got, "XYZ")) << "fill pattern written to the output";
    }
}

// The unreadable part is the input's end, beyond the output's end: nothing
// is made up for it, so the output is not extended over it.
TEST_F(KxddModes, SyncNeverExtendsTheOutputOverAnUnreadTail) {
    const std::string data = random_bytes(1u << 20, 18);
    constexpr size_t k_out = 700000;
    write_file(in, data);
    write_file(out, data.substr(0, k_out));
    fi_options o;
    o.path = in;
    o.err = "EIO";
    o.ranges = {{(1u << 20) - 4096, 1u << 20}};
    fi_env_guard env(o);
    proc_result p = kxdd({"if=" + in, "of=" + out, "sync_mode=1", "conv=bad_read"});
    EXPECT_EQ(p.status, 1) << excerpt(p.err);
    std::string got = read_file(out);
    // It ends where the last bytes read end (a walk that meets the bad range
    // off a sector boundary may leave a little more unread), never beyond.
    EXPECT_LE(got.size(), (1u << 20) - 4096) << excerpt(clean_err(p.err));
    EXPECT_GT(got.size(), k_out);
    EXPECT_TRUE(got == data.substr(0, got.size()));
    EXPECT_TRUE(contains(clean_err(p.err), " of the input could not be read: the output keeps its own bytes there\n"))
        << excerpt(p.err);
}

TEST_F(KxddModes, SyncNeedsAnExistingOutput) {
    write_file(in, "abc");
    proc_result p = kxdd({"if=" + in, "of=" + dir.file("missing"), "sync_mode=1"});
    EXPECT_EQ(p.status, 1) << excerpt(p.err);
    EXPECT_TRUE(contains(clean_err(p.err), "open [" + dir.file("missing") + "] error: No such file or directory\n"))
        << excerpt(p.err);
    EXPECT_FALSE(exists(dir.file("missing")));
}

// The ranges a compare or a sync walks: from skip= on the input and seek= on
// the output to each side's end, or count steps of each. A compare answers
// ranges of unequal length with exit 6 at once (only the common part is
// compared, its differences named from the ranges' start), never with
// retries and exit 3; an empty range, counted or not, is compared like any
// other. A sync writes the input's range over the output's from seek=,
// extending the output past its end, and cuts it where the range ends.
TEST_F(KxddModes, CompareAndSyncWalkTheRangesOfSkipSeekAndCount) {
    const std::string x = random_bytes(4u << 20, 71);
    const std::string other = random_bytes(1u << 20, 72);
    std::string shifted = other + x;  // x from 1 MiB on
    shifted[(1u << 20) + 5000] = static_cast<char>(shifted[(1u << 20) + 5000] ^ 0x5a);
    const std::string small = random_bytes(100000, 73);
    struct range_case {
        const char* name;
        std::string input, output;
        std::vector<std::string> ops;
        int status;
        std::vector<std::string> lines;  // lines the summary holds
        std::optional<std::string> result;  // the output after a sync
    };
    // Steps: diff_mode=byte bs=512 walks 256 KiB, diff_mode=bin bs=4096 4 KiB.
    const range_case cases[] = {
        {"seek leaves the output's range shorter", x, x, {"diff_mode=byte", "bs=512", "seek=8"}, 6,
         {"diff_same=[Unequal length]\n"}, {}},
        {"seek leaves the output's range shorter, bin", x, x, {"diff_mode=bin", "bs=4096", "seek=512"}, 6,
         {"diff_same=[Unequal length]\n"}, {}},
        {"skip leaves the input's range shorter", x, x, {"diff_mode=byte", "bs=512", "skip=8"}, 6,
         {"diff_same=[Unequal length]\n"}, {}},
        {"skip and the output's length meet", x, x.substr(2u << 20), {"diff_mode=byte", "bs=512", "skip=8"}, 0,
         {"diff_same=[YES]\n"}, {}},
        {"seek and the input's length meet, bin", x, other + x, {"diff_mode=bin", "bs=4096", "seek=256"}, 0,
         {"diff_same=[YES]\n"}, {}},
        {"a difference named from the start of the ranges", x, shifted, {"diff_mode=byte", "bs=512", "seek=4"}, 5,
         {"Offsets:\n0x1388:\t ", "1 Show, 1 (1) difference(s) found"}, {}},
        {"count ends both ranges", x, x + other, {"diff_mode=byte", "bs=512", "count=4"}, 0, {"diff_same=[YES]\n"},
         {}},
        {"count past both ends", x, x, {"diff_mode=byte", "count=1000"}, 0, {"diff_same=[YES]\n"}, {}},
        {"empty against empty, count", "", "", {"diff_mode=byte", "count=1"}, 0, {"diff_same=[YES]\n"}, {}},
        {"empty against empty, count, bin", "", "", {"diff_mode=bin", "count=1"}, 0, {"diff_same=[YES]\n"}, {}},
        {"1 MiB against empty, count", other, "", {"diff_mode=byte", "count=2"}, 6,
         {"diff_same=[Unequal length]\n"}, {}},
        {"empty against 1 MiB, count, bin", "", other, {"diff_mode=bin", "count=2"}, 6,
         {"diff_same=[Unequal length]\n"}, {}},
        {"sync past the output's end", other, small, {"sync_mode=1", "bs=512", "seek=2"}, 0,
         {"Sync 1048576 (1.0M) Bytes"}, small + std::string((512u << 10) - small.size(), '\0') + other},
        {"sync from skip", x, x.substr(1u << 20, 1000) + other, {"sync_mode=1", "bs=512", "skip=4"}, 0, {"Check "},
         x.substr(1u << 20)},
        {"sync from seek into a longer output", x, shifted + other, {"sync_mode=1", "bs=512", "seek=4"}, 0,
         {"Sync 512 (512) Bytes"}, other + x},
        {"sync of an empty range", "", small, {"sync_mode=1", "count=1"}, 0, {}, small},
    };
    for (const range_case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(in, c.input);
        write_file(out, c.output);
        // A failed read gets one quick re-open, not a minute of them.
        std::vector<std::string> args{"if=" + in, "of=" + out, "retry_open=1", "retry_delay_seconds=1"};
        args.insert(args.end(), c.ops.begin(), c.ops.end());
        proc_result p = kxdd(args);
        EXPECT_EQ(p.status, c.status) << excerpt(p.err);
        const std::string err = clean_err(p.err);
        for (const auto& l : c.lines) EXPECT_TRUE(contains(err, l)) << l << "\n" << excerpt(err);
        EXPECT_FALSE(contains(err, "re-opening")) << excerpt(err);
        EXPECT_FALSE(contains(err, "error: Reached the end of the file")) << excerpt(err);
        EXPECT_TRUE(read_file(in) == c.input);
        const std::string got = read_file(out);
        const std::string& want = c.result ? *c.result : c.output;
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
    }
}

// Blocks larger than the compare's buffers are read and compared piece by
// piece, and the per-block digests of blocks too large for the job's pool
// are taken in pieces too: the differences are found at their offsets (one
// in a later piece of the first block, one in the second block), and a sync
// mends them. Steps of 8 GiB on local files bring no warning of a remote
// server's time-out: there is none here.
TEST_F(KxddModes, LargeBlocksAreWalkedPieceByPiece) {
    const std::string data = random_bytes((41u << 20) + 1234, 74);
    constexpr size_t k_later_piece = (9u << 20) + 7, k_second_block = 33u << 20;
    std::string b = data;
    for (size_t off : {k_later_piece, k_second_block}) b[off] = static_cast<char>(b[off] ^ 0x5a);
    const std::vector<std::string> bytes{"Offsets:\n0x900007:\t ", "\n0x2100000:\t ", "2 Show, 2 (2) difference(s) found"};
    struct big_case {
        std::vector<std::string> ops;
        int status;
        std::vector<std::string> lines;
        bool mended;  // a sync: the output is the input afterwards
    };
    const big_case cases[] = {
        {{"diff_mode=bin", "bs=20M"}, 5, bytes, false},
        {{"diff_mode=byte", "bs=20M"}, 5, bytes, false},
        {{"diff_mode=byte", "bs=40M"}, 5, bytes, false},
        {{"diff_mode=bs", "bs=20M"}, 5, {"Offsets:\n0x0\n0x1400000\n", "2 Show, 2 (2) difference(s) found"}, false},
        // 512 blocks of 16 MiB: a step of 8 GiB.
        {{"diff_mode=byte", "bs=16M"}, 5, bytes, false},
        {{"sync_mode=1", "bs=20M"}, 0, {"Sync 41943040 (40.0M) Bytes"}, true},
    };
    write_file(in, data);
    for (const big_case& c : cases) {
        SCOPED_TRACE(c.ops[0] + " " + c.ops[1]);
        write_file(out, b);
        std::vector<std::string> args{"if=" + in, "of=" + out};
        args.insert(args.end(), c.ops.begin(), c.ops.end());
        proc_result p = kxdd(args);
        EXPECT_EQ(p.status, c.status) << excerpt(p.err);
        const std::string err = clean_err(p.err);
        for (const auto& l : c.lines) EXPECT_TRUE(contains(err, l)) << l << "\n" << excerpt(err);
        EXPECT_FALSE(contains(err, "warn:")) << excerpt(err);
        EXPECT_TRUE(read_file(out) == (c.mended ? data : b));
    }
}

}  // namespace

namespace {

// What the README says a user meets: a compare with status=none still prints
// the two device lines; in compare mode skip= moves the input alone and
// seek= the output, each range running to its side's end or count steps; a
// byte count that fails after its first step prints the table of the steps
// before it (partial, exit 1); a local file whose name holds "?" is read
// through standard input, not by its name.
TEST_F(KxddModes, WhatTheReadmeSaysOfTheModes) {
    // 1 MiB of data, then the same 1 MiB again: the halves compare equal.
    const std::string half = random_bytes(1u << 20, 61);
    write_file(in, half + half);
    write_file(out, half + half);

    proc_result quiet = run_err_file(dir.path, {kxdd_bin(), "if=" + in, "of=" + out, "diff_mode=byte", "status=none"});
    EXPECT_EQ(quiet.status, 0) << excerpt(quiet.err);
    EXPECT_TRUE(std::regex_match(quiet.err, std::regex("in type=\\[file\\][^\n]*\nout type=\\[file\\][^\n]*\n")))
        << excerpt(quiet.err);

    // Steps of 512 x 512 bytes: skip=4 is 1 MiB into the input.
    const std::vector<std::string> cmp{kxdd_bin(), "if=" + in, "of=" + out, "diff_mode=byte", "bs=512"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> a = cmp;
        a.insert(a.end(), more.begin(), more.end());
        return run_err_file(dir.path, a);
    };
    write_file(out, half + std::string(1u << 20, '\0'));
    proc_result counted = with({"skip=4", "count=4"});
    EXPECT_EQ(counted.status, 0) << excerpt(counted.err);  // the input's second half against the output's first
    EXPECT_TRUE(contains(counted.err, "diff_same=[YES]")) << excerpt(counted.err);
    // Without a count each range runs to its side's end: 1 MiB of the input
    // against 2 MiB of the output, the same as far as both go.
    proc_result skip_only = with({"skip=4"});
    EXPECT_EQ(skip_only.status, 6) << excerpt(skip_only.err);
    EXPECT_TRUE(contains(skip_only.err, "diff_same=[Unequal length]")) << excerpt(skip_only.err);
    EXPECT_FALSE(contains(skip_only.err, "Offsets:")) << excerpt(skip_only.err);
    proc_result both = with({"skip=4", "seek=4"});
    EXPECT_EQ(both.status, 5) << excerpt(both.err);  // the second halves differ

    fi_options o;
    o.path = in;
    o.err = "EIO";
    o.ranges = {{(1u << 20) + 4096, (1u << 20) + 4608}};  // in the third step of 512 KiB
    {
        fi_env_guard env(o);
        proc_result count = run_err_file(dir.path, {kxdd_bin(), "if=" + in, "bcount_mode=1", "bs=16K"});
        EXPECT_EQ(count.status, 1) << excerpt(count.err);
        const std::string err = clean_err(count.err);
        EXPECT_TRUE(contains(err, "Hex\tDec")) << excerpt(err);
        EXPECT_TRUE(contains(err, "\n1048576 bytes (1.0M) bcount")) << excerpt(err);
    }

    const std::string odd = dir.file("q?x.img");
    write_file(odd, half);
    proc_result by_name = run_err_file(dir.path, {kxdd_bin(), "if=" + odd, "of=" + dir.file("copy")});
    EXPECT_EQ(by_name.status, 1) << excerpt(by_name.err);
    EXPECT_TRUE(contains(by_name.err, "No such file or directory")) << excerpt(by_name.err);
    proc_result on_stdin = run_proc({"sh", "-c", "exec \"$0\" if=/dev/stdin of=\"$1\" <\"$2\"", kxdd_bin(),
                                     dir.file("copy"), odd});
    EXPECT_EQ(on_stdin.status, 0) << excerpt(on_stdin.err);
    EXPECT_TRUE(read_file(dir.file("copy")) == half);
}

}  // namespace
