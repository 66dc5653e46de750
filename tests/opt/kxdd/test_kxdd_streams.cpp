// kxdd with pipes on either side: skipping on an input that cannot seek,
// seeking on an output that cannot, a reader that goes away, and the modes
// that cannot work on a stream at all.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kxdd_e2e.h"
#include "lib/libblock/img_test_util.h"
#include "support/excerpt.h"
#include "support/faultinject.h"
#include "support/proc.h"

namespace {

using namespace kxdd_e2e;

struct skip_case {
    const char* name;
    std::vector<std::string> ops;
    size_t skipped;
};

const skip_case k_skip_cases[] = {
    {"blocks", {"bs=1000", "skip=2"}, 2000},
    {"bytes", {"bs=1000", "iflag=skip_bytes", "skip=1500"}, 1500},
    {"more_than_one_block", {"bs=300", "skip=7"}, 2100},
    {"reblocking", {"ibs=700", "obs=300", "skip=3"}, 2100},
    {"past_the_end", {"bs=1000", "skip=9"}, 5000},
};

class KxddPipeSkip : public testing::TestWithParam<skip_case> {};

// "skip" on standard input reads the skipped bytes and drops them.
TEST_P(KxddPipeSkip, SkipsByReading) {
    const skip_case& c = GetParam();
    temp_dir dir;
    std::string data = random_bytes(5000, 21);
    std::vector<std::string> args{"of=" + dir.file("out")};
    args.insert(args.end(), c.ops.begin(), c.ops.end());
    proc_result r = run_kxdd(args, data);
    EXPECT_EQ(r.status, 0) << excerpt(r.err);
    // The output is made even when nothing is left to copy, and the summary counts what was.
    EXPECT_TRUE(exists(dir.file("out")));
    EXPECT_TRUE(read_file(dir.file("out")) == data.substr(c.skipped)) << read_file(dir.file("out")).size();
    const std::string copied = "\n" + std::to_string(data.size() - c.skipped) + " bytes (";
    EXPECT_TRUE(contains("\n" + clean_err(r.err), copied)) << copied << excerpt(r.err);
}

INSTANTIATE_TEST_SUITE_P(Kxdd, KxddPipeSkip, testing::ValuesIn(k_skip_cases),
                         [](const testing::TestParamInfo<skip_case>& i) { return std::string(i.param.name); });

// Standard input ends where its writer stops: the copy ends there without a
// warning. A file whose reads find nothing before the size it claims has
// not ended, and that read is still warned about.
TEST(KxddPipes, TheEndOfAStreamIsNoWarning) {
    temp_dir dir;
    const std::string data = random_bytes(3000001, 25);
    const std::string in = dir.file("in"), out = dir.file("out");
    write_file(in, data);
    for (const std::vector<std::string>& ops : {std::vector<std::string>{}, std::vector<std::string>{"bs=64K"}}) {
        SCOPED_TRACE(ops.empty() ? "default blocks" : ops[0]);
        std::vector<std::string> args{"of=" + out};
        args.insert(args.end(), ops.begin(), ops.end());
        proc_result r = run_kxdd_err_file(dir.path, args, data);
        ASSERT_EQ(r.status, 0) << excerpt(r.err);
        EXPECT_TRUE(read_file(out) == data);
        const std::string err = clean_err(r.err);
        EXPECT_TRUE(contains(err, "3000001 bytes (")) << excerpt(err);
        EXPECT_FALSE(contains(err, "ret=0 error")) << excerpt(err);
    }

    fi_options o;
    o.path = in;
    o.data_end = 1000000;
    fi_env_guard env(o);
    proc_result r = run_kxdd_err_file(dir.path, {"if=" + in, "of=" + out, "bs=64K"});
    EXPECT_EQ(r.status, 1) << excerpt(r.err);
    EXPECT_TRUE(contains(clean_err(r.err), " rlen=65536 ret=0 error\n")) << excerpt(r.err);
}

// "seek" on standard output cannot be done: like GNU dd, exit 1 before
// anything is written.
TEST(KxddPipes, SeekOnAPipeOutputFails) {
    const bool gnu_dd = have_gnu_dd();
    temp_dir dir;
    std::string in = dir.file("in");
    write_file(in, random_bytes(5000, 22));
    for (const std::vector<std::string>& ops :
         {std::vector<std::string>{"bs=1000", "seek=2"}, std::vector<std::string>{"oflag=seek_bytes", "seek=1"}}) {
        std::vector<std::string> args{"if=" + in};
        args.insert(args.end(), ops.begin(), ops.end());
        proc_result r = run_kxdd(args);
        EXPECT_EQ(r.status, 1) << excerpt(r.err);
        EXPECT_TRUE(same_text(r.out, ""));
        std::string err = clean_err(r.err);
        EXPECT_TRUE(contains(err, "lseek [/dev/stdout] offset=" + std::string(ops[1] == "seek=2" ? "2000" : "1") +
                                      " error: it is a pipe or a FIFO: a stream cannot be positioned\n"))
            << excerpt(err);
        EXPECT_FALSE(contains(err, "records in")) << excerpt(err);

        if (!gnu_dd) continue;
        std::vector<std::string> dd{"dd", "if=" + in};
        dd.insert(dd.end(), ops.begin(), ops.end());
        proc_result d = run_proc(dd);
        EXPECT_EQ(d.status, 1) << excerpt(d.err);
        EXPECT_TRUE(same_text(d.out, ""));
    }
    // Without GNU dd only kxdd's side was checked.
    IMG_REQUIRE(gnu_dd, std::string("GNU dd"));
}

// The reader of the output pipe takes one byte and goes away: the next
// write fails with a broken pipe, which stops the copy with exit 8.
TEST(KxddPipes, ClosedOutputPipeStopsWithExit8) {
    temp_dir dir;
    std::string in = dir.file("in");
    write_file(in, random_bytes(8u << 20, 23));
    for (const char* status : {"status=noxfer", "status=none"}) {
        live_proc p(kxdd_argv({"if=" + in, "bs=64K", status}), {.pipe_out = true});
        std::string head = p.read_out(1, 60000);
        ASSERT_EQ(head.size(), 1u) << excerpt(p.err());
        p.close_out();
        EXPECT_EQ(p.finish(), 8) << excerpt(p.err());
        std::string err = clean_err(p.err());
        EXPECT_TRUE(contains(err, "eno=-301 error: ")) << excerpt(err);
        EXPECT_EQ(contains(err, "records in"), std::string(status) == "status=noxfer") << excerpt(err);
    }
}

// Standard error whose reader went away - a pipe nobody reads from the start,
// or the reader of "2>&1 | head -c 20" that takes its bytes and leaves -
// never stops a run: its lines are dropped, the copy goes on to its end
// and the exit status is the run's own (1 for an input short of its count,
// not 8). Only a reader of the output that goes away stops the copy (above).
TEST(KxddPipes, StandardErrorWhoseReaderWentAwayNeverStopsTheRun) {
    temp_dir dir;
    const std::string in = dir.file("in"), out = dir.file("out");
    const std::string data = random_bytes((8u << 20) + 123, 29);
    write_file(in, data);
    struct gone_case {
        const char* name;
        std::vector<std::string> ops;
        int status;
        bool copies;
    };
    const gone_case cases[] = {
        {"copy", {"of=" + out, "bs=64K"}, 0, true},
        {"copy with the debug lines", {"of=" + out, "bs=64K", "level=dbg"}, 0, true},
        {"copy with a digest", {"of=" + out, "bs=1M", "status=md5"}, 0, true},
        {"count past the end", {"of=" + out, "bs=1M", "count=100"}, 1, true},
        {"hash", {"hash_mode=md5,sha1"}, 0, false},
    };
    for (const gone_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(out);
        int err[2];
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        close(err[0]);  // nobody reads standard error: its first write fails
        std::vector<std::string> args{"if=" + in};
        args.insert(args.end(), c.ops.begin(), c.ops.end());
        live_proc p(kxdd_argv(args), {.err_fd = err[1]});
        close(err[1]);
        EXPECT_EQ(p.finish(), c.status);
        if (c.copies) {
            EXPECT_TRUE(read_file(out) == data);
        }
    }
    // As a user meets it: the reader ends after 20 bytes of the first line.
    std::filesystem::remove(out);
    const std::string status = dir.file("status");
    const std::string script = "( \"$1\" if=\"$2\" of=\"$3\" bs=64K 2>&1; echo $? >\"$4\" ) | head -c 20 >/dev/null";
    proc_result r = run_proc({"sh", "-c", script, "sh", kxdd_bin(), in, out, status});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(status), "0\n");
    EXPECT_TRUE(read_file(out) == data);
}

// A standard stream that is closed when kxdd starts keeps its number: no
// file kxdd opens later (its own signal descriptors, the input, the output)
// takes it. A closed standard input or output fails the run as the closed
// descriptor does ("Bad file descriptor"): the copy never reads one of its
// own descriptors in its place (it used to wait for ever on one) nor writes
// another file; a closed standard error loses the messages, not the copy.
TEST(KxddPipes, AClosedStandardStreamIsNeverAnotherFile) {
    struct closed_case {
        const char* name;
        const char* redirect;
        std::vector<std::string> ops;
        bool ok;
    };
    const closed_case cases[] = {
        {"standard input", "<&-", {"of=OUT"}, false},
        {"standard output", ">&-", {"if=IN"}, false},
        {"standard error", "2>&-", {"if=IN", "of=OUT"}, true},
    };
    for (const closed_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        const std::string in = dir.file("in"), out = dir.file("out");
        const std::string data = random_bytes(100000, 31);
        write_file(in, data);
        write_file(out, "kept");
        // Bounded: a run that waits for ever shows as timeout's 124.
        std::vector<std::string> argv{"sh", "-c", std::string("exec timeout 120 \"$@\" ") + c.redirect, "sh",
                                      kxdd_bin()};
        for (const std::string& op : c.ops) argv.push_back(op == "if=IN" ? "if=" + in : op == "of=OUT" ? "of=" + out : op);
        const proc_result r = run_proc(argv);
        if (c.ok) {
            EXPECT_EQ(r.status, 0);
            EXPECT_TRUE(same_text(read_file(out), data));
        } else {
            // Refused at its open, as no retry can mend it, before the
            // output is touched.
            EXPECT_EQ(r.status, 1) << excerpt(r.err);
            EXPECT_TRUE(contains(r.err, "open [/dev/std")) << excerpt(r.err);
            EXPECT_TRUE(contains(r.err, "Bad file descriptor")) << excerpt(r.err);
            EXPECT_EQ(read_file(out), "kept");
        }
    }
}

// A named FIFO as the output is only written: once its reader has taken
// 100 bytes and gone away, the next write finds the reader gone, and the
// copy stops with exit 8, as for a pipe on standard output. Until a reader
// comes the open waits for one, and SIGINT ends that wait with exit 8 too.
TEST(KxddPipes, ANamedFifoOutputWhoseReaderGoesAwayStopsTheCopy) {
    temp_dir dir;
    const std::string in = dir.file("in"), fifo = dir.file("fifo"), in_fifo = dir.file("in_fifo");
    write_file(in, random_bytes(8u << 20, 30));
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(in_fifo.c_str(), 0600), 0);
    {
        live_proc reader({"sh", "-c", "exec head -c 100 \"$1\" >/dev/null", "sh", fifo}, {});
        // Bounded, so that a copy that waits for ever fails instead.
        proc_result r = run_proc({"timeout", "30", kxdd_bin(), "if=" + in, "of=" + fifo, "bs=64K"});
        EXPECT_EQ(r.status, 8) << excerpt(r.err);
        EXPECT_TRUE(contains(clean_err(r.err), "eno=-301 error: ")) << excerpt(r.err);
        EXPECT_FALSE(contains(clean_err(r.err), "Not enough space")) << excerpt(r.err);
        EXPECT_EQ(reader.finish(20000), 0) << excerpt(reader.err());
    }

    // No reader: kxdd waits in the output's open, once its input (a FIFO
    // this test writes) is open.
    live_proc p(kxdd_argv({"if=" + in_fifo, "of=" + fifo, "bs=64K"}), {});
    int writer = -1;
    ASSERT_TRUE(p.wait_until(
        [&] {
            writer = open(in_fifo.c_str(), O_WRONLY | O_NONBLOCK);
            return writer >= 0;
        },
        20000))
        << excerpt(p.err());
    p.send(SIGINT);
    EXPECT_EQ(p.finish(20000), 8) << excerpt(p.err());
    // The wait itself ended: the run was not left behind in it.
    EXPECT_FALSE(contains(clean_err(p.err()), "without waiting")) << excerpt(p.err());
    close(writer);
}

// The modes that read both sides at offsets of their own, again and again,
// with a stream on one side, and what they say of it.
struct stream_case {
    const char* name;
    std::vector<std::string> ops;
    bool stream_in;  // else the output is the stream
    const char* message;
};
const stream_case k_stream_cases[] = {
    {"sync, input", {"sync_mode=1"}, true, "[if] is a stream: sync_mode needs"},
    {"compare by digests, input", {"diff_mode=byte"}, true, "[if] is a stream: diff_mode needs"},
    {"compare byte for byte, input", {"diff_mode=bin"}, true, "[if] is a stream: diff_mode needs"},
    {"sync, output", {"sync_mode=1"}, false, "[of] is a stream: sync_mode needs"},
    {"compare by digests, output", {"diff_mode=byte"}, false, "[of] is a stream: diff_mode needs"},
    {"compare byte for byte, output", {"diff_mode=bin"}, false, "[of] is a stream: diff_mode needs"},
};

// Every pair of a row and a second value.
template <class Row, size_t N, class V>
std::vector<std::pair<Row, V>> cross(const Row (&rows)[N], std::initializer_list<V> values) {
    std::vector<std::pair<Row, V>> all;
    for (const Row& r : rows)
        for (const V& v : values) all.emplace_back(r, v);
    return all;
}

// A terminal on standard output, at either end of a pseudo-terminal: every
// byte reaches the other end. kxdd writes to a terminal through a
// description of its own; opening a pseudo-terminal's master again would
// make a new terminal, which no one reads.
TEST(KxddPipes, EveryByteReachesATerminalOnStandardOutput) {
    temp_dir dir;
    const std::string in = dir.file("in");
    // Less than a terminal's input buffer: nothing waits for a reader.
    const std::string data = random_bytes(3000, 29);
    write_file(in, data);
    for (const bool master : {false, true}) {
        SCOPED_TRACE(master ? "the master's end" : "the terminal's end");
        int m = -1, t = -1;
        ASSERT_EQ(openpty(&m, &t, nullptr, nullptr, nullptr), 0);
        termios raw{};
        tcgetattr(t, &raw);
        cfmakeraw(&raw);  // the bytes as written, either way
        tcsetattr(t, TCSANOW, &raw);
        for (int fd : {m, t}) fcntl(fd, F_SETFD, FD_CLOEXEC);
        const int other = master ? t : m;
        fcntl(other, F_SETFL, fcntl(other, F_GETFL) | O_NONBLOCK);
        {
            live_proc p(kxdd_argv({"if=" + in, "bs=1000"}), {.out_fd = master ? m : t});
            EXPECT_EQ(p.finish(), 0) << excerpt(p.err());
        }
        std::string got;
        char buf[4096];
        for (ssize_t n; (n = read(other, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
        EXPECT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data);
        close(m);
        close(t);
    }
}

// A stream ends at the first end of data it gives, as it does for GNU dd:
// a terminal on which end-of-file was typed (^D) and then more is read up
// to the end-of-file, its short block padded by conv=sync, and the run ends
// there. It used to read on: a block padded in the middle of the output
// (which a resume takes for a whole one), then a wait for more.
TEST(KxddPipes, AStreamEndsAtTheFirstEndOfDataItGives) {
    const bool gnu_dd = have_gnu_dd();
    temp_dir dir;
    std::string got[2];
    for (int dd = 0; dd < (gnu_dd ? 2 : 1); ++dd) {
        SCOPED_TRACE(dd ? "GNU dd" : "kxdd");
        int m = -1, t = -1;
        ASSERT_EQ(openpty(&m, &t, nullptr, nullptr, nullptr), 0);
        termios cooked{};
        tcgetattr(t, &cooked);
        cooked.c_lflag |= ICANON;
        cooked.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        cooked.c_cc[VEOF] = 4;
        tcsetattr(t, TCSANOW, &cooked);
        const char typed[] = "abc\n\004def\n";
        ASSERT_EQ(write(m, typed, sizeof typed - 1), static_cast<ssize_t>(sizeof typed - 1));
        const std::string out = dir.file(dd ? "dd.out" : "kx.out");
        std::vector<std::string> argv{"sh", "-c", "t=$1; shift; exec \"$@\" <\"$t\"", "sh", ttyname(t), "timeout", "30"};
        argv.push_back(dd ? "dd" : kxdd_bin());
        argv.insert(argv.end(), {"of=" + out, "bs=512", "conv=sync"});
        const proc_result r = run_proc(argv);
        close(m);
        close(t);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(clean_err(r.err), "0+1 records in\n1+0 records out\n")) << r.err;
        got[dd] = read_file(out);
    }
    EXPECT_TRUE(got[0] == std::string("abc\n") + std::string(508, '\0')) << got[0].size() << " bytes";
    if (gnu_dd) {
        EXPECT_TRUE(got[0] == got[1]) << "GNU dd wrote " << got[1].size() << " bytes";
    }
    IMG_REQUIRE(gnu_dd, std::string("GNU dd"));
}

// Compare and sync read both sides at offsets of their own, again and again:
// a stream on either side is refused before anything is read or written,
// with exit 1 and a message naming the side, never an internal check's text.
TEST(KxddPipes, CompareAndSyncRefuseAStreamOnEitherSide) {
    temp_dir dir;
    std::string data = random_bytes(10u << 20, 24);
    std::string file = dir.file("file");
    for (const auto& c : k_stream_cases) {
        SCOPED_TRACE(c.name);
        write_file(file, data);
        // Bounded, so that a run that waits or retries fails instead of hanging.
        std::vector<std::string> args{"timeout", "60", kxdd_bin(), c.stream_in ? "of=" + file : "if=" + file};
        args.insert(args.end(), c.ops.begin(), c.ops.end());
        proc_result r = run_proc(args, c.stream_in ? data : std::string());
        EXPECT_EQ(r.status, 1) << excerpt(r.err);
        std::string err = clean_err(r.err);
        EXPECT_TRUE(contains(err, std::string(c.message) + " an input and an output it can read at any offset\n"))
            << excerpt(err);
        EXPECT_FALSE(contains(err, "assert failed")) << excerpt(err);
        EXPECT_FALSE(contains(err, "diff_same=")) << excerpt(err);
        EXPECT_FALSE(contains(err, "Check ")) << excerpt(err);
        EXPECT_TRUE(same_text(r.out, ""));
        EXPECT_TRUE(read_file(file) == data) << "the file was changed";
    }
}

// A named FIFO is a stream as a pipe on standard input is: compare and sync
// refuse it on either side, before anything is read or written, rather than
// take it for an empty file (which sync would copy by emptying the output,
// and which compare would find the same as anything).
TEST(KxddPipes, CompareAndSyncRefuseANamedFifoOnEitherSide) {
    temp_dir dir;
    const std::string data = random_bytes(1u << 20, 26), fed = random_bytes(1u << 20, 27);
    const std::string file = dir.file("file"), fifo = dir.file("fifo"), source = dir.file("source");
    write_file(source, fed);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& [c, peer] : cross(k_stream_cases, {true, false})) {
        SCOPED_TRACE(std::string(c.name) + (peer ? "" : ", nobody at the FIFO's other end"));
        write_file(file, data);
        // A writer feeds the FIFO where kxdd opens it for reading (sync opens
        // its output for writing too, and needs none); without one the open
        // would wait for ever: the FIFO is refused before it. kxdd need not
        // open it at all: the writer, waiting for a reader then, ends with
        // the case. kxdd is bounded, so that a run that waits for ever fails
        // instead.
        std::optional<fifo_writer> writer;
        if (peer && (c.stream_in || c.ops[0] != "sync_mode=1")) writer.emplace(source, fifo);
        std::vector<std::string> argv{"timeout", "60", kxdd_bin(), "if=" + (c.stream_in ? fifo : file),
                                      "of=" + (c.stream_in ? file : fifo)};
        argv.insert(argv.end(), c.ops.begin(), c.ops.end());
        proc_result r = run_proc(argv);
        EXPECT_EQ(r.status, 1) << excerpt(r.err);
        const std::string err = clean_err(r.err);
        EXPECT_TRUE(contains(err, std::string(c.message) + " an input and an output it can read at any offset\n"))
            << excerpt(err);
        EXPECT_FALSE(contains(err, "diff_same=")) << excerpt(err);
        EXPECT_FALSE(contains(err, "Check ")) << excerpt(err);
        EXPECT_TRUE(read_file(file) == data) << "the file was changed: " << file_size(file) << " bytes";
    }
}

// A file on standard input is no stream: compare and sync read it at their
// own offsets as they read the same file named with "if=".
TEST(KxddPipes, CompareAndSyncReadAFileOnStandardInput) {
    temp_dir dir;
    const std::string data = random_bytes(3u << 20, 28), other = random_bytes(2u << 20, 29);
    const std::string in = dir.file("in"), out = dir.file("out");
    write_file(in, data);
    struct row {
        const char* name;
        std::vector<std::string> ops;
        int status;
        const char* says;
    };
    const row rows[] = {
        {"sync", {"sync_mode=1"}, 0, "Check "},
        // What sync left is the same as the input.
        {"compare", {"diff_mode=byte"}, 0, "diff_same=[YES]"},
    };
    write_file(out, other);
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        std::vector<std::string> argv{"sh", "-c", "exec <\"$1\"; shift; exec timeout 60 \"$@\"", "sh", in, kxdd_bin(),
                                      "of=" + out};
        argv.insert(argv.end(), w.ops.begin(), w.ops.end());
        proc_result r = run_proc(argv);
        EXPECT_EQ(r.status, w.status) << excerpt(r.err);
        EXPECT_TRUE(contains(clean_err(r.err), w.says)) << excerpt(r.err);
        EXPECT_TRUE(read_file(out) == data) << file_size(out);
    }

    // The file on standard input as the compare's other side: its range and
    // its length are those of the file, with a count and without one (it
    // used to be taken for a stream of unknown length: the count ignored,
    // a minute of retries at its end, or 32 MiB said to be compared).
    const std::string differ = dir.file("differ"), shorter = dir.file("shorter");
    std::string changed = data;
    changed[2000000] ^= 1;
    write_file(differ, changed);
    write_file(shorter, data.substr(0, 1u << 20));
    struct side_row {
        const char* name;
        std::string in;
        std::vector<std::string> ops;
        int status;
        const char* says;
    };
    const side_row sides[] = {
        {"the same", in, {}, 0, "diff_same=[YES]"},
        {"the same, counted", in, {"count=4"}, 0, "diff_same=[YES]"},
        {"the same, counted in small steps", in, {"bs=64K", "count=2"}, 0, "diff_same=[YES]"},
        {"one byte differs", differ, {}, 5, "3145728 bytes"},
        {"lengths differ", shorter, {}, 6, "diff_same=[Unequal length]"},
    };
    for (const side_row& w : sides) {
        SCOPED_TRACE(std::string("of=/dev/stdin: ") + w.name);
        std::vector<std::string> argv{"sh", "-c", "exec <\"$1\"; shift; exec timeout 60 \"$@\"", "sh", in, kxdd_bin(),
                                      "if=" + w.in, "of=/dev/stdin", "diff_mode=byte"};
        argv.insert(argv.end(), w.ops.begin(), w.ops.end());
        const proc_result r = run_proc(argv);
        EXPECT_EQ(r.status, w.status) << r.err;
        const std::string err = clean_err(r.err);
        EXPECT_TRUE(contains(err, w.says)) << err;
        EXPECT_FALSE(contains(err, "33554432 bytes")) << err;
        EXPECT_FALSE(contains(err, "Reached the end")) << err;
    }
}

// A named FIFO as the output cannot be positioned: a seek onto it, or a
// resume that goes on past its start, is refused as a seek that a stream
// cannot make, before anything is written (it used to be cut, "truncate ...
// Invalid argument", then "Trying to seek on device."), and its reader gets
// nothing.
TEST(KxddPipes, ASeekOntoANamedFifoIsRefusedAsASeek) {
    temp_dir dir;
    const std::string in = dir.file("in"), fifo = dir.file("fifo"), got = dir.file("got");
    write_file(in, random_bytes(100000, 32));
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const char* more : {"bs=512", "conv=resume"}) {
        SCOPED_TRACE(more);
        live_proc reader({"sh", "-c", "exec cat \"$1\" >\"$2\"", "sh", fifo, got}, {});
        const proc_result r =
            run_proc({"timeout", "60", kxdd_bin(), "if=" + in, "of=" + fifo, "bs=512", "seek=2", more});
        EXPECT_EQ(r.status, 1) << r.err;
        const std::string err = clean_err(r.err);
        EXPECT_TRUE(contains(err, "lseek [" + fifo + "] offset=1024 error: it is a FIFO: a stream cannot be positioned\n"))
            << err;
        EXPECT_FALSE(contains(err, "truncate")) << err;
        EXPECT_EQ(reader.finish(), 0) << reader.err();
        EXPECT_EQ(file_size(got), 0);
    }
}

}  // namespace
