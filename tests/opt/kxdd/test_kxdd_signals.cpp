// kxdd while it runs: SIGUSR1 (the summary so far, the copy goes on),
// SIGINT (stop, exit 8), and the progress line. The copies read from a pipe
// the test feeds itself, or from a file whose reads the fault-injection
// library slows down, so each step waits for something it can see.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "kxdd_e2e.h"
#include "support/cpus.h"
#include "support/excerpt.h"
#include "support/faultinject.h"
#include "support/proc.h"

namespace {

using namespace kxdd_e2e;

constexpr int k_wait_ms = 60000;  // generous: only reached when something is wrong

// A copy from standard input in 4 KiB input blocks to a file (output
// blocks of obs bytes): the test feeds the input and sees the output grow.
// The output may hold some bytes before the copy starts (a resume's).
struct fed_copy {
    temp_dir dir;
    std::string out = dir.file("out");
    size_t obs;
    std::string fed;
    live_proc p;

    explicit fed_copy(const std::vector<std::string>& ops, size_t obs_ = 4096, const std::string& out_head = {})
        : obs(obs_), p(argv(ops, out_head), {.pipe_in = true}) {}

    std::vector<std::string> argv(const std::vector<std::string>& ops, const std::string& out_head) const {
        if (!out_head.empty()) write_file(out, out_head);
        std::vector<std::string> args{"ibs=4096", "obs=" + std::to_string(obs), "of=" + out};
        args.insert(args.end(), ops.begin(), ops.end());
        return kxdd_argv(args);
    }

    // Feeds data (whole input blocks) and waits until every whole output
    // block of the input fed so far is in the output: the worker then waits
    // for more input.
    ::testing::AssertionResult feed_and_wait(const std::string& data) {
        if (!p.feed(data)) return ::testing::AssertionFailure() << "input closed: " << excerpt(p.err());
        fed += data;
        long long want = static_cast<long long>(fed.size() / obs * obs);
        if (!p.wait_until([&] { return file_size(out) == want; }, k_wait_ms))
            return ::testing::AssertionFailure()
                   << "output has " << file_size(out) << " of " << want << " bytes\n"
                   << excerpt(p.err());
        return ::testing::AssertionSuccess();
    }
};

TEST(KxddSignals, Usr1PrintsTheSummarySoFarAndTheCopyGoesOn) {
    std::string data = random_bytes(200000, 31);
    fed_copy c({});
    ASSERT_TRUE(c.feed_and_wait(data.substr(0, 65536)));
    c.p.send(SIGUSR1);
    ASSERT_TRUE(c.p.wait_until([&] { return contains(clean_err(c.p.err()), " copied, "); }, k_wait_ms))
        << excerpt(c.p.err());
    EXPECT_FALSE(c.p.ended()) << "the copy still waits for input";
    EXPECT_TRUE(contains(clean_err(c.p.err()), "16+0 records in\n16+0 records out\n65536 bytes (64.0K) copied, "))
        << excerpt(c.p.err());

    // The last, partial block is read when the input ends.
    ASSERT_TRUE(c.p.feed(data.substr(65536)));
    EXPECT_EQ(c.p.finish(), 0) << excerpt(c.p.err());
    EXPECT_TRUE(read_file(c.out) == data);
    std::string err = clean_err(c.p.err());
    EXPECT_EQ(count_of(err, "records in"), 2u) << excerpt(err);
    EXPECT_TRUE(contains(err, "48+1 records in\n48+1 records out\n200000 bytes (")) << excerpt(err);
}

// The digest lines and the bytes line of each summary in a copy's standard
// error (status=md5,sha1), in order.
struct summary {
    std::string md5, sha1;
    unsigned long long bytes;
};

std::vector<summary> summaries(const std::string& raw) {
    static const std::regex re(
        R"(MD5: ([0-9a-f]{32})\nSHA1: ([0-9a-f]{40})\n\d+\+\d+ records in\n\d+\+\d+ records out\n(\d+) bytes \()");
    const std::string err = clean_err(raw);
    std::vector<summary> all;
    for (auto it = std::sregex_iterator(err.begin(), err.end(), re); it != std::sregex_iterator(); ++it)
        all.push_back({(*it)[1], (*it)[2], std::stoull((*it)[3])});
    return all;
}

// The digest md5sum or sha1sum gives of data.
std::string tool_sum(const std::string& tool, const std::string& data) {
    temp_dir dir;
    write_file(dir.file("data"), data);
    proc_result r = run_proc({tool, dir.file("data")});
    return r.status == 0 ? r.out.substr(0, r.out.find(' ')) : "";
}

// The digests of a summary asked for with SIGUSR1 are those of exactly the
// bytes it counts: the bytes this run wrote, after the output's bytes
// before it on a resume (read back first). The test feeds the input and
// waits until the output holds what it fed, so it knows those bytes.
TEST(KxddSignals, Usr1DigestsCoverTheBytesTheSummaryCounts) {
    struct row {
        const char* name;
        size_t head;  // bytes in the output before the run
    };
    const row rows[] = {{"copy", 0}, {"resume", 65536}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string data = random_bytes(300000, 41);
        std::vector<std::string> ops{"status=md5,sha1"};
        if (r.head) ops.push_back("conv=resume");
        fed_copy c(ops, 4096, data.substr(0, r.head));
        constexpr size_t k_run = 131072;
        ASSERT_TRUE(c.feed_and_wait(data.substr(0, r.head + k_run)));
        c.p.send(SIGUSR1);
        ASSERT_TRUE(c.p.wait_until([&] { return summaries(c.p.err()).size() == 1; }, k_wait_ms)) << excerpt(c.p.err());
        const summary now = summaries(c.p.err())[0];
        EXPECT_EQ(now.bytes, k_run);
        EXPECT_EQ(now.md5, tool_sum("md5sum", data.substr(0, r.head + k_run)));
        EXPECT_EQ(now.sha1, tool_sum("sha1sum", data.substr(0, r.head + k_run)));

        ASSERT_TRUE(c.p.feed(data.substr(r.head + k_run)));
        EXPECT_EQ(c.p.finish(), 0) << excerpt(c.p.err());
        EXPECT_TRUE(read_file(c.out) == data);
        const std::vector<summary> all = summaries(c.p.err());
        ASSERT_EQ(all.size(), 2u) << excerpt(c.p.err());
        EXPECT_EQ(all[1].bytes, data.size() - r.head);
        EXPECT_EQ(all[1].md5, tool_sum("md5sum", data));
        EXPECT_EQ(all[1].sha1, tool_sum("sha1sum", data));
    }
}

// The same while the copy runs at full speed, the digests behind the
// writes: the summary waits for the digests of what it counts. The copy has
// run for a second when its first progress line shows.
TEST(KxddSignals, Usr1DigestsOfABusyCopyCoverTheBytesItCounts) {
    live_proc p(kxdd_argv({"if=/dev/zero", "of=/dev/null", "bs=1M", "status=md5,sha1"}), {});
    ASSERT_TRUE(p.wait_until([&] { return contains(p.err(), "\r"); }, k_wait_ms)) << excerpt(p.err());
    p.send(SIGUSR1);
    ASSERT_TRUE(p.wait_until([&] { return summaries(p.err()).size() == 1; }, k_wait_ms)) << excerpt(p.err());
    p.send(SIGINT);
    EXPECT_EQ(p.finish(), 8) << excerpt(clean_err(p.err()));
    const summary now = summaries(p.err())[0];
    // The tools read the same number of zero bytes.
    for (auto [tool, got] : {std::pair{"md5sum", now.md5}, std::pair{"sha1sum", now.sha1}}) {
        proc_result t = run_proc({"sh", "-c", "head -c " + std::to_string(now.bytes) + " /dev/zero | " + tool});
        EXPECT_EQ(got, t.out.substr(0, t.out.find(' '))) << tool << " of " << now.bytes << " zero bytes";
    }
}

// Starts kxdd with the fault library's options in its environment.
void start_injected(std::optional<live_proc>& p, const fi_options& o, const std::vector<std::string>& args) {
    fi_env_guard env(o);
    p.emplace(kxdd_argv(args), live_proc::options{});
}

// Sends SIGUSR1 to a kxdd held in a wait of the fault library and lets it
// go once its signal thread has logged the signal and, when the test looks
// for one, printed the summary that shows `summary`: true when it did.
bool usr1_then_go(live_proc& p, const std::string& go, const std::string& summary = {}) {
    p.send(SIGUSR1);
    const bool handled = p.wait_until(
        [&] { return contains(p.err(), "signum=10") && contains(clean_err(p.err()), summary); }, k_wait_ms);
    write_file(go, "");
    return handled;
}

// A SIGUSR1 while a resume reads the output's first part back for the
// digests: a summary shows the digests of exactly the bytes it counts after
// that part, never those of a part of it beside "0 bytes". The read-back's
// second MiB waits until the test has seen the signal handled.
TEST(KxddSignals, Usr1DuringAResumesReadBackGivesNoPartialDigests) {
    temp_dir dir;
    const std::string in = dir.file("in"), out = dir.file("out");
    const std::string data = random_bytes(6u << 20, 43);
    constexpr size_t k_head = 4u << 20;
    write_file(in, data);
    write_file(out, data.substr(0, k_head));
    fi_options o;
    o.path = out;
    o.ranges = {{1u << 20, 2u << 20}};
    o.mark = dir.file("mark");
    o.read_wait = dir.file("go");
    std::optional<live_proc> p;
    start_injected(p, o, {"if=" + in, "of=" + out, "bs=64K", "conv=resume", "status=md5,sha1", "level=dbg"});
    ASSERT_TRUE(p->wait_until([&] { return file_size(o.mark) > 0; }, k_wait_ms)) << excerpt(p->err());
    ASSERT_TRUE(usr1_then_go(*p, o.read_wait)) << excerpt(p->err());
    EXPECT_EQ(p->finish(), 0) << excerpt(clean_err(p->err()));
    EXPECT_TRUE(read_file(out) == data);
    const std::vector<summary> all = summaries(p->err());
    ASSERT_FALSE(all.empty()) << excerpt(p->err());
    EXPECT_EQ(all.back().bytes, data.size() - k_head);
    for (const summary& sum : all) {
        SCOPED_TRACE(sum.bytes);
        EXPECT_EQ(sum.md5, tool_sum("md5sum", data.substr(0, k_head + sum.bytes)));
        EXPECT_EQ(sum.sha1, tool_sum("sha1sum", data.substr(0, k_head + sum.bytes)));
    }
}

// A compare asked for its summary before it compared anything - while it
// opens its input, or while its first step reads - has no verdict to give:
// no "diff_same=[YES]" for files that differ, only the verdict at the end.
TEST(KxddSignals, Usr1BeforeACompareComparedGivesNoVerdict) {
    struct row {
        const char* name;
        bool at_open;  // held in the open of the input, else in its first read
    };
    for (const row r : {row{"open", true}, row{"first read", false}}) {
        SCOPED_TRACE(r.name);
        temp_dir dir;
        const std::string a = dir.file("a"), b = dir.file("b");
        std::string data = random_bytes(1u << 20, 44);
        write_file(a, data);
        data[data.size() - 1] ^= 1;
        write_file(b, data);
        fi_options o;
        o.path = a;
        o.mark = dir.file("mark");
        (r.at_open ? o.open_wait : o.read_wait) = dir.file("go");
        std::optional<live_proc> p;
        start_injected(p, o, {"if=" + a, "of=" + b, "diff_mode=byte", "iflag=file", "oflag=file", "level=dbg"});
        ASSERT_TRUE(p->wait_until([&] { return file_size(o.mark) > 0; }, k_wait_ms)) << excerpt(p->err());
        // Where a summary is printed, it is out before the compare goes on.
        ASSERT_TRUE(usr1_then_go(*p, dir.file("go"), r.at_open ? "" : " diff_hash, ")) << excerpt(p->err());
        EXPECT_EQ(p->finish(), 5) << excerpt(clean_err(p->err()));
        const std::string err = clean_err(p->err());
        EXPECT_FALSE(contains(err, "diff_same=[YES]")) << excerpt(err);
        EXPECT_EQ(count_of(err, "diff_same=[NO not same!!!]"), 1u) << excerpt(err);
        EXPECT_EQ(count_of(err, " diff_hash, "), r.at_open ? 1u : 2u) << excerpt(err);
    }
}

// A summary asked for while the worker waits in a write that nobody takes
// (a FIFO whose reader does not read) comes at once, with the digests of
// the bytes it counts: it never waits for the worker's write.
TEST(KxddSignals, Usr1WhileTheWriteWaitsDoesNotWaitForIt) {
    temp_dir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int r = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(r, 0);
    live_proc p(kxdd_argv({"if=/dev/zero", "of=" + fifo, "bs=4096", "status=md5,sha1"}), {});
    // Once the FIFO is full the worker's next write waits (a write of one
    // block to a FIFO is whole or nothing).
    const int full = fcntl(r, F_GETPIPE_SZ);
    ASSERT_GT(full, 0);
    ASSERT_TRUE(p.wait_until(
        [&] {
            int n = -1;
            return ioctl(r, FIONREAD, &n) == 0 && n == full;
        },
        k_wait_ms))
        << excerpt(p.err());
    p.send(SIGUSR1);
    ASSERT_TRUE(p.wait_until([&] { return summaries(p.err()).size() == 1; }, k_wait_ms)) << excerpt(p.err());
    p.send(SIGINT);
    EXPECT_EQ(p.finish(), 8) << excerpt(clean_err(p.err()));
    close(r);
    const summary now = summaries(p.err())[0];
    EXPECT_EQ(now.bytes, static_cast<unsigned long long>(full));
    EXPECT_EQ(now.md5, tool_sum("md5sum", std::string(now.bytes, '\0')));
    EXPECT_EQ(now.sha1, tool_sum("sha1sum", std::string(now.bytes, '\0')));
}

struct int_case {
    const char* name;
    std::vector<std::string> ops;
    bool summary;
    size_t obs;
};

const int_case k_int_cases[] = {
    {"with_summary", {}, true, 4096},
    {"status_none", {"status=none"}, false, 4096},
    {"status_noxfer", {"status=noxfer"}, true, 4096},
    // The partial output block is written before the run ends.
    {"reblocking", {}, true, 3000},
};

class KxddSigint : public testing::TestWithParam<int_case> {};

// SIGINT stops the copy at the next block: exit 8, every byte read so far in
// the output, and a summary unless status=none. The worker waits for input
// when the signal comes, so blocks are fed until it has gone.
TEST_P(KxddSigint, StopsWithExit8) {
    const int_case& t = GetParam();
    fed_copy c(t.ops, t.obs);
    ASSERT_TRUE(c.feed_and_wait(random_bytes(65536, 7)));
    c.p.send(SIGINT);
    std::string more = random_bytes(4096 * 4096, 8);
    size_t offered = 0;
    while (offered < more.size() && c.p.feed(more.substr(offered, 4096))) offered += 4096;
    EXPECT_LT(offered, more.size()) << "the copy did not stop";
    EXPECT_EQ(c.p.finish(), 8) << excerpt(c.p.err());

    std::string got = read_file(c.out);
    std::string all = c.fed + more.substr(0, offered);
    EXPECT_GE(got.size(), 65536u);
    EXPECT_EQ(got.size() % 4096, 0u) << "whole input blocks";
    EXPECT_TRUE(got == all.substr(0, got.size())) << "the output is the input's beginning";

    std::string err = clean_err(c.p.err());
    std::string in_blocks = std::to_string(got.size() / 4096);
    std::string out_full = std::to_string(got.size() / t.obs), out_part = got.size() % t.obs ? "1" : "0";
    if (t.summary) {
        EXPECT_TRUE(contains(err, in_blocks + "+0 records in\n" + out_full + "+" + out_part + " records out\n" +
                                      std::to_string(got.size()) + " bytes ("))
            << excerpt(err);
    } else {
        EXPECT_FALSE(contains(err, "records in")) << excerpt(err);
        EXPECT_FALSE(contains(err, " copied, ")) << excerpt(err);
    }
}

INSTANTIATE_TEST_SUITE_P(Kxdd, KxddSigint, testing::ValuesIn(k_int_cases),
                         [](const testing::TestParamInfo<int_case>& i) { return std::string(i.param.name); });

// SIGINT while the worker waits for input that does not come: the copy
// ends with exit 8 instead of waiting until the producer writes again.
TEST(KxddSignals, SigintEndsACopyWaitingForInput) {
    fed_copy c({});
    ASSERT_TRUE(c.feed_and_wait(random_bytes(65536, 9)));
    c.p.send(SIGINT);
    bool ended = c.p.wait_until([&] { return c.p.ended(); }, 10000);
    EXPECT_TRUE(ended) << "still running 10 s after SIGINT";
    EXPECT_EQ(c.p.finish(), 8) << excerpt(c.p.err());
}

// A stop request that the worker only notices when its read returns the end
// of the input is still a stop: exit 8, not 0.
TEST(KxddSignals, SigintFollowedByTheEndOfInputIsExit8) {
    fed_copy c({"level=dbg"});
    ASSERT_TRUE(c.feed_and_wait(random_bytes(65536, 10)));
    c.p.send(SIGINT);
    // The signal thread handles one signal after the other and logs each
    // first: once SIGUSR1's summary is out, the stop request has been made.
    ASSERT_TRUE(c.p.wait_until([&] { return contains(c.p.err(), "signum=2"); }, k_wait_ms)) << excerpt(c.p.err());
    c.p.send(SIGUSR1);
    ASSERT_TRUE(c.p.wait_until([&] { return contains(clean_err(c.p.err()), " copied, "); }, k_wait_ms))
        << excerpt(c.p.err());
    EXPECT_EQ(c.p.finish(), 8) << excerpt(clean_err(c.p.err()));
    EXPECT_EQ(file_size(c.out), 65536);
}

// A SIGINT that comes while the command starts up, after its handler is in
// place but before the engine's route for stops is set, still stops the
// copy: exit 8, not a whole copy and 0. In between, the command reads the
// client configuration beside the binary: the preloaded fault library holds
// its open until the test lets it go, and marks that the open waits; the
// signal thread has handled the SIGINT once it logs the SIGUSR1 sent after
// it.
TEST(KxddSignals, SigintDuringStartUpStopsTheCopy) {
    kxdd_copy bin;
    const std::string ini = bin.dir.file("kx_client.ini");
    write_file(ini, "; no settings\n");
    temp_dir dir;
    const std::string in = dir.file("in"), out = dir.file("out");
    write_file(in, random_bytes(1u << 20, 14));
    fi_options o;
    o.path = ini;
    o.mark = dir.file("mark");
    o.open_wait = dir.file("go");
    std::optional<live_proc> p;
    {
        fi_env_guard env(o);
        p.emplace(std::vector<std::string>{bin.bin, "if=" + in, "of=" + out, "level=dbg"}, live_proc::options{});
    }
    ASSERT_TRUE(p->wait_until([&] { return file_size(o.mark) > 0; }, k_wait_ms)) << excerpt(p->err());
    p->send(SIGINT);
    p->send(SIGUSR1);
    const bool handled = p->wait_until([&] { return contains(p->err(), "signum=10"); }, k_wait_ms);
    write_file(o.open_wait, "");
    ASSERT_TRUE(handled) << excerpt(p->err());
    EXPECT_EQ(p->finish(), 8) << excerpt(clean_err(p->err()));
    EXPECT_FALSE(contains(clean_err(p->err()), " copied, ")) << excerpt(clean_err(p->err()));
}

// Sends signals to a process, each once a thread of the process has taken
// the one before: a signal sent while one of its kind still waits would
// merge with it. What waits is in the process's status ("ShdPnd", the
// signals sent to the process as a whole), read again at each look.
struct signal_sender {
    live_proc& p;
    int status_fd;

    explicit signal_sender(live_proc& proc)
        : p(proc), status_fd(open(("/proc/" + std::to_string(proc.pid()) + "/status").c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~signal_sender() {
        if (status_fd >= 0) close(status_fd);
    }

    // The signals waiting; all ones when the status cannot be read.
    uint64_t waiting() const {
        char text[4096];
        const ssize_t n = pread(status_fd, text, sizeof text - 1, 0);
        if (n <= 0) return ~0ull;
        text[n] = 0;
        const char* at = strstr(text, "ShdPnd:");
        return at ? strtoull(at + 7, nullptr, 16) : ~0ull;
    }

    ::testing::AssertionResult deliver(int sig) {
        const uint64_t bit = 1ull << (sig - 1);
        p.send(sig);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (waiting() & bit) {
            if (p.ended()) return ::testing::AssertionFailure() << "the process ended";
            if (std::chrono::steady_clock::now() > deadline)
                return ::testing::AssertionFailure() << "signal " << sig << " not taken within 10 s";
            sched_yield();
        }
        return ::testing::AssertionSuccess();
    }
};

// A SIGINT is not lost behind any number of SIGUSR1s while the summary they
// ask for waits in its write: standard error is a pipe that the test fills
// and reads only at the end. More SIGUSR1s come than a pipe of one wake-up
// byte each would hold. The copy waits for input that does not come, so
// only the stop ends it.
TEST(KxddSignals, SigintIsNotLostBehindSigusr1sWhileTheSummaryWaits) {
    temp_dir dir;
    const std::string out = dir.file("out");
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    live_proc p(kxdd_argv({"bs=4096", "of=" + out}), {.pipe_in = true, .err_fd = err[1]});
    close(err[1]);
    const std::string data = random_bytes(65536, 15);
    ASSERT_TRUE(p.feed(data));
    ASSERT_TRUE(p.wait_until([&] { return file_size(out) == 65536; }, k_wait_ms));

    // A writer of its own (non-blocking, unlike the process's) fills the pipe.
    const int filler = open(("/proc/self/fd/" + std::to_string(err[0])).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    const std::string chunk(4096, '#');
    while (write(filler, chunk.data(), chunk.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    close(filler);

    signal_sender send(p);
    ASSERT_TRUE(send.deliver(SIGUSR1));
    for (int i = 0; i < 70000; ++i) ASSERT_TRUE(send.deliver(SIGUSR1)) << i;
    ASSERT_TRUE(send.deliver(SIGINT));

    // Read standard error until the process ends (its end closes the pipe).
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char buf[65536];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd pf{err[0], POLLIN, 0};
        if (poll(&pf, 1, 100) <= 0) continue;
        const ssize_t n = read(err[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(err[0]);
    const bool ended = p.wait_until([&] { return p.ended(); }, 1000);
    EXPECT_TRUE(ended) << "still running 30 s after SIGINT";
    EXPECT_EQ(p.finish(1000), 8);
    EXPECT_TRUE(read_file(out) == data);
    // The SIGUSR1s that came while a summary waited brought a few more, not one each.
    const size_t summaries = count_of(clean_err(text), "records in");
    EXPECT_GE(summaries, 2u);
    EXPECT_LT(summaries, 10u);
}

// Without a descriptor for its signal handling the command does not start
// (a SIGINT would end the run without its summary, a SIGUSR1 would end it
// outright): status 1, one line that says why, no output made.
TEST(KxddSignals, NoDescriptorForTheSignalsRefusesTheStart) {
    temp_dir dir;
    const std::string out = dir.file("out");
    fi_options o;
    o.new_fd_err = "EMFILE";
    proc_result r;
    {
        fi_env_guard env(o);
        r = run_kxdd({"if=/dev/zero", "of=" + out, "count=1"});
    }
    EXPECT_EQ(r.status, 1) << excerpt(r.err);
    EXPECT_FALSE(exists(out));
    const std::string err = clean_err(r.err);
    EXPECT_EQ(count_of(err, "\n"), 1u) << excerpt(err);
    EXPECT_TRUE(contains(err, "the handling of SIGINT, SIGPIPE and SIGUSR1 cannot be set up: Too many open files"))
        << excerpt(err);
}

// A swab copy stopped while its odd byte waits for its partner: the output
// keeps only bytes in their final places (never that byte alone), and a
// resume completes it to the bytes of an uninterrupted run.
TEST(KxddSignals, SigintKeepsTheWaitingSwabByteBack) {
    temp_dir dir;
    const std::string out = dir.file("out"), in = dir.file("in");
    const std::string data = random_bytes(10000, 12);
    write_file(in, data);
    live_proc p(kxdd_argv({"bs=999", "conv=swab", "of=" + out}), {.pipe_in = true});
    ASSERT_TRUE(p.feed(data.substr(0, 999)));
    // The worker has read the block (its last byte now waits) and waits for the next.
    ASSERT_TRUE(p.wait_until([&] { return p.unread_input() == 0; }, k_wait_ms)) << excerpt(p.err());
    p.send(SIGINT);
    // The stop ends the wait for input: the input stays open until the end.
    EXPECT_TRUE(p.wait_until([&] { return p.ended(); }, k_wait_ms)) << "still running after SIGINT";
    EXPECT_EQ(p.finish(), 8) << excerpt(p.err());
    const std::string want = swabbed(data);
    const std::string got = read_file(out);
    EXPECT_EQ(got.size(), 998u);
    EXPECT_TRUE(got == want.substr(0, got.size())) << "a byte of the stopped output is wrong";

    proc_result r = run_kxdd({"if=" + in, "of=" + out, "bs=999", "conv=swab,resume"});
    EXPECT_EQ(r.status, 0) << excerpt(r.err);
    EXPECT_TRUE(read_file(out) == want);
}

// A stop while the copy waits for more of a stream it has already taken
// bytes from: those bytes cannot be read again, so they are written (a
// partial record, padded by conv=sync as a short read is) before the run
// ends with exit 8 and its summary, and the digests cover them. The writer
// sends its bytes and keeps the stream open; SIGINT once kxdd has taken
// them all.
struct taken_case {
    const char* name;
    bool fifo;      // a named FIFO as if=, else a pipe on standard input
    bool pipe_out;  // standard output a pipe the test reads, else of= a file
    std::vector<std::string> ops;
    const char* records;  // the summary's records lines
    size_t padded;        // the output's size (conv=sync pads the last block)
};

constexpr size_t k_taken = 1000000;

const taken_case k_taken_cases[] = {
    {"pipe_default_block", false, false, {}, "0+1 records in\n0+1 records out\n", k_taken},
    {"pipe_64k", false, false, {"bs=64K"}, "15+1 records in\n15+1 records out\n", k_taken},
    {"fifo_default_block", true, false, {}, "0+1 records in\n0+1 records out\n", k_taken},
    {"fifo_64k_to_a_pipe", true, true, {"bs=64K", "status=md5,sha1"}, "15+1 records in\n15+1 records out\n",
     k_taken},
    {"pipe_64k_sync", false, false, {"bs=64K", "conv=sync"}, "15+1 records in\n16+0 records out\n", 16 * 65536},
    {"pipe_reblocking_to_a_pipe", false, true, {"ibs=64K", "obs=10000"}, "15+1 records in\n100+0 records out\n",
     k_taken},
};

class KxddSigintTaken : public testing::TestWithParam<taken_case> {};

TEST_P(KxddSigintTaken, WritesTheBytesTakenFromTheStream) {
    const taken_case& c = GetParam();
    temp_dir dir;
    const std::string out = dir.file("out"), fifo = dir.file("fifo");
    const std::string data = random_bytes(k_taken, 38);
    std::vector<std::string> args;
    int writer = -1;
    if (c.fifo) {
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // Read-write: the open does not wait, and the FIFO never ends.
        writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        args.push_back("if=" + fifo);
    }
    if (!c.pipe_out) args.push_back("of=" + out);
    args.insert(args.end(), c.ops.begin(), c.ops.end());
    live_proc p(kxdd_argv(args), {.pipe_in = !c.fifo, .pipe_out = c.pipe_out});
    auto unread = [&] {
        int n = -1;
        if (!c.fifo) return p.unread_input();
        return ioctl(writer, FIONREAD, &n) == 0 ? n : -1;
    };
    if (c.fifo) {
        fcntl(writer, F_SETFL, fcntl(writer, F_GETFL) | O_NONBLOCK);
        size_t fed = 0;
        ASSERT_TRUE(p.wait_until(
            [&] {
                ssize_t k = write(writer, data.data() + fed, data.size() - fed);
                if (k > 0) fed += static_cast<size_t>(k);
                return fed == data.size();
            },
            k_wait_ms))
            << excerpt(p.err());
    } else {
        ASSERT_TRUE(p.feed(data)) << excerpt(p.err());
    }
    // Every byte is taken; the copy waits for more.
    ASSERT_TRUE(p.wait_until([&] { return unread() == 0; }, k_wait_ms)) << excerpt(p.err());
    p.send(SIGINT);
    ASSERT_TRUE(p.wait_until([&] { return p.ended(); }, k_wait_ms)) << "still running after SIGINT";
    EXPECT_EQ(p.finish(), 8) << excerpt(clean_err(p.err()));
    if (writer >= 0) close(writer);
    std::string want = data;
    want.resize(c.padded, '\0');
    const std::string got = c.pipe_out ? p.out() : read_file(out);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the output is not the bytes sent";
    const std::string err = clean_err(p.err());
    EXPECT_TRUE(contains(err, std::string(c.records) + std::to_string(want.size()) + " bytes (")) << excerpt(err);
    if (!summaries(p.err()).empty()) {
        EXPECT_EQ(summaries(p.err())[0].md5, tool_sum("md5sum", want));
        EXPECT_EQ(summaries(p.err())[0].sha1, tool_sum("sha1sum", want));
    }
}

INSTANTIATE_TEST_SUITE_P(Kxdd, KxddSigintTaken, testing::ValuesIn(k_taken_cases),
                         [](const testing::TestParamInfo<taken_case>& i) { return std::string(i.param.name); });

// A file copy whose read of block 16 (sector 2049) fails, under the
// library's entries of this test.
struct failing_copy {
    temp_dir dir;
    std::string in = dir.file("in");
    std::string out = dir.file("out");
    std::string data = random_bytes(4u << 20, 13);

    fi_options injection(const char* err, long stall_ms) {
        write_file(in, data);
        fi_options o;
        o.path = in;
        o.err = err;
        o.ranges = {{1049088, 1049600}};
        o.stall_ms = stall_ms;
        return o;
    }
};

// A walk that would try the bad sector 100000 times (20 ms each) ends at
// the stop request: exit 8 with the 16 blocks read before it in the output.
void stop_a_walk(const std::vector<std::string>& ops, const std::string& records_out) {
    failing_copy f;
    fi_env_guard env(f.injection("EIO", 20));
    std::vector<std::string> args{"if=" + f.in, "of=" + f.out, "conv=bad_read", "bad_retry_count=100000"};
    args.insert(args.end(), ops.begin(), ops.end());
    live_proc p(kxdd_argv(args), {});
    ASSERT_TRUE(p.wait_until([&] { return contains(p.err(), "read s_offset=2049 "); }, k_wait_ms)) << excerpt(p.err());
    p.send(SIGINT);
    EXPECT_EQ(p.finish(), 8) << excerpt(clean_err(p.err()));
    std::string got = read_file(f.out);
    EXPECT_TRUE(got == f.data.substr(0, 1048576)) << got.size();
    EXPECT_TRUE(contains(clean_err(p.err()), "16+0 records in\n" + records_out + " records out\n1048576 bytes ("))
        << excerpt(p.err());
}

TEST(KxddSignals, SigintStopsABadSectorWalk) { stop_a_walk({"bs=64K"}, "16+0"); }

// The same with output blocks of 24 KiB: the 16 KiB waiting in the output
// block are written before the run ends, as after a stop seen between
// blocks.
TEST(KxddSignals, SigintInABadSectorWalkWritesThePendingOutputBlock) {
    stop_a_walk({"ibs=64K", "obs=24K"}, "42+1");
}

// SIGINT while the worker waits 30 s before a re-open: the wait ends
// within a second, the source is not read again, and the run ends with 8
// wherever the stop landed.
TEST(KxddSignals, SigintCutsTheRetryWaitShort) {
    failing_copy f;
    fi_env_guard env(f.injection("ENODATA", 0));
    live_proc p(kxdd_argv({"if=" + f.in, "of=" + f.out, "bs=64K", "retry_open=3", "retry_delay_seconds=30"}), {});
    ASSERT_TRUE(p.wait_until([&] { return contains(p.err(), "errno=-304"); }, k_wait_ms)) << excerpt(p.err());
    p.send(SIGINT);
    EXPECT_TRUE(p.wait_until([&] { return p.ended(); }, 10000)) << "still waiting 10 s after SIGINT";
    int status = p.finish();
    EXPECT_EQ(status, 8) << "\n" << excerpt(p.err());
    std::string err = clean_err(p.err());
    EXPECT_EQ(count_of(err, "errno=-304"), 1u) << excerpt(err);
    EXPECT_TRUE(contains(err, "16+0 records in\n16+0 records out\n")) << excerpt(err);
}

// A source whose every read takes a second and gives at most 64 KiB: a step
// of 64 MiB would take over a thousand reads. The library notes each read
// as it begins, so SIGINT comes once the run is demonstrably reading.
struct stalling_source {
    temp_dir dir;
    std::string in = dir.file("in");
    std::string out = dir.file("out");
    std::string mark = dir.file("mark");
    static constexpr long long k_size = 64ll << 20;

    explicit stalling_source(bool with_output) {
        // Sparse: big without costing the disk anything.
        write_file(in, "");
        EXPECT_EQ(truncate(in.c_str(), k_size), 0);
        if (with_output) {
            write_file(out, "");
            EXPECT_EQ(truncate(out.c_str(), k_size), 0);
        }
    }

    fi_options injection(long stall_ms) const {
        fi_options o;
        o.path = in;
        o.stall_ms = stall_ms;
        o.short_max = 65536;
        o.mark = mark;
        return o;
    }

    struct stopped {
        double secs;         // from the signal to the end; -1: still running after the limit
        int status;
        long reads_after;    // reads of the source begun after the signal
        long threads;        // threads of the process when the signal went
    };

    // Runs kxdd and sends SIGINT once a read of the source has begun; its
    // standard error into *err when given.
    stopped stop_while_reading(const std::vector<std::string>& ops, long stall_ms, int limit_s,
                               std::string* err = nullptr) {
        fi_env_guard env(injection(stall_ms));
        std::vector<std::string> args{"if=" + in, "of=" + out};
        args.insert(args.end(), ops.begin(), ops.end());
        live_proc p(kxdd_argv(args), {});
        EXPECT_TRUE(p.wait_until([&] { return file_size(mark) > 0; }, k_wait_ms)) << excerpt(p.err());
        long threads = 0;
        const std::string tasks = "/proc/" + std::to_string(p.pid()) + "/task";
        for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator(tasks)) ++threads;
        // Every read begun so far stalls for stall_ms: the signal lands
        // before any of them ends.
        const long before = static_cast<long>(file_size(mark));
        p.send(SIGINT);
        auto t0 = std::chrono::steady_clock::now();
        bool ended = p.wait_until([&] { return p.ended(); }, limit_s * 1000);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        int status = p.finish(1000);
        if (!ended) ADD_FAILURE() << "still running " << limit_s << " s after SIGINT\n" << excerpt(clean_err(p.err()));
        if (err) *err = p.err();
        return {ended ? secs : -1, status, static_cast<long>(file_size(mark)) - before, threads};
    }
};

// A stop ends every mode within about one read of the source, whatever the
// step: the hash and byte-count jobs and the compare's and sync's digest
// tasks look at the stop request before each read.
TEST(KxddStop, EveryModeEndsWithinAboutOneRead) {
    struct stop_case {
        const char* name;
        std::vector<std::string> ops;
        bool output;  // the mode needs an existing output
    };
    const stop_case cases[] = {
        {"copy", {"bs=64K"}, false},
        {"hash", {"hash_mode=md5", "bs=64K", "bs_count=1024"}, false},
        // The pool's threads read the file's runs themselves.
        {"per-block hash", {"hash_mode=pxxh3,psha256", "bs=64K", "bs_count=1024"}, false},
        {"byte count", {"bcount_mode=1", "bs=64K", "bs_count=1024"}, false},
        {"compare by digests", {"diff_mode=byte", "bs=64K", "bs_count=1024"}, true},
        {"compare byte for byte", {"diff_mode=bin", "bs=64K"}, true},
        {"sync", {"sync_mode=1", "bs=64K", "bs_count=1024"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stalling_source src(c.output);
        const auto r = src.stop_while_reading(c.ops, 1000, 20);
        EXPECT_EQ(r.status, 8);
        EXPECT_GE(r.secs, 0.0);
        // A reader that had passed its look at the stop finishes that one
        // read; none begins another.
        EXPECT_LE(r.reads_after, r.threads);
    }
}

// A read of the copy's read-ahead that does not come back for minutes: the
// process does not wait for it. After a bounded wait the read-ahead's thread
// is left behind (it holds the input), the worker ends its pass and the
// process exits with the status of the stop.
TEST(KxddStop, AReadThatDoesNotReturnDoesNotHoldTheExit) {
    stalling_source src(false);
    std::string err;
    const auto r = src.stop_while_reading({"bs=64K"}, 300000, 30, &err);
    EXPECT_EQ(r.status, 8);
    EXPECT_GE(r.secs, 0.0);
    EXPECT_TRUE(contains(err, "exiting with status 8 without waiting for a thread left behind")) << excerpt(err);
    EXPECT_FALSE(contains(err, "the worker did not end")) << excerpt(err);
    EXPECT_FALSE(contains(err, "AddressSanitizer")) << excerpt(err);
}

// The per-block digests' pool threads read the file themselves. One whose
// read outlasts the bounded join is left behind: its job holds the input
// device, its descriptor and the run's stop request, which stay in memory
// and open for it, since the read it is in comes back into them; the
// process ends without it.
TEST(KxddStop, AJobThreadLeftBehindKeepsTheDeviceItReads) {
    stalling_source src(false);
    // Only the reads of the pool's runs in the middle of the file stall,
    // not those of the open.
    fi_options o = src.injection(1500);
    o.ranges = {{32ll << 20, 33ll << 20}};
    fi_env_guard env(o);
    live_proc p(kxdd_argv({"if=" + src.in, "of=" + src.out, "hash_mode=psha256", "bs=64K", "bs_count=1024"}), {});
    ASSERT_TRUE(p.wait_until([&] { return file_size(src.mark) > 0; }, k_wait_ms)) << excerpt(p.err());
    p.send(SIGINT);
    EXPECT_TRUE(p.wait_until([&] { return p.ended(); }, 30000)) << "still running 30 s after SIGINT";
    EXPECT_EQ(p.finish(1000), 8) << excerpt(clean_err(p.err()));
    std::string err = p.err();
    EXPECT_TRUE(contains(err, "a job thread still reads the device: it stays open")) << excerpt(err);
    EXPECT_TRUE(contains(err, "exiting with status 8 without waiting for a job thread")) << excerpt(err);
    EXPECT_FALSE(contains(err, "AddressSanitizer")) << excerpt(err);
}

// A hash, count or compare run over a plain local file whose read at 32 MiB
// does not come back for minutes. Such a run writes nothing and has nothing
// to finish: the stop ends it within about a second with exit 8 and the
// summary of the 32 MiB before that read (a compare without a verdict),
// wherever the read is made - on the run's own thread (the whole-stream
// digests' reading, small steps through the read cache, the per-block
// digests' runs that thread reads, byte counts, one processor), on a reader
// or pool thread, or by the compare's tasks it waits for - and never after
// the ten seconds a worker with work to finish gets.
TEST(KxddStop, AReadOfARunThatWritesNothingDoesNotHoldTheExit) {
    struct read_case {
        const char* name;
        std::vector<std::string> ops;
        bool one_cpu;
        bool compare;  // the run compares the input with an output
    };
    const read_case cases[] = {
        {"whole-stream digest", {"hash_mode=md5", "bs=64K", "bs_count=16"}, false, false},
        {"cheap digest", {"hash_mode=xxh3", "bs=64K", "bs_count=16"}, false, false},
        {"small steps", {"hash_mode=md5,xxh3", "bs=512"}, false, false},
        {"per-block digests", {"hash_mode=pxxh3,psha256", "bs=64K", "bs_count=16"}, false, false},
        {"per-block digests, one task", {"hash_mode=psha256", "bs=64K", "bs_count=16", "conv=cal_one_task"}, false,
         false},
        {"byte count", {"bcount_mode=1", "bs=64K", "bs_count=16"}, false, false},
        {"one processor, whole-stream digest", {"hash_mode=md5", "bs=64K", "bs_count=16"}, true, false},
        {"one processor, cheap digest", {"hash_mode=xxh3", "bs=64K", "bs_count=16"}, true, false},
        {"byte-for-byte compare", {"diff_mode=bin", "bs=64K"}, false, true},
        {"compare by digests", {"diff_mode=byte", "bs=64K", "bs_count=16"}, false, true},
    };
    for (const read_case& c : cases) {
        SCOPED_TRACE(c.name);
        stalling_source src(c.compare);
        fi_options o;
        o.path = src.in;
        o.ranges = {{32ll << 20, 33ll << 20}};
        o.stall_ms = 300000;
        o.mark = src.mark;
        std::vector<std::string> args;
        if (c.one_cpu) {
            KXDD_E2E_REQUIRE(have_program("taskset"), "taskset (util-linux)");
            args = {"taskset", "-c", std::to_string(first_cpu())};
        }
        std::vector<std::string> ops{"if=" + src.in};
        if (c.compare) ops.push_back("of=" + src.out);
        ops.insert(ops.end(), c.ops.begin(), c.ops.end());
        for (const std::string& a : kxdd_argv(ops)) args.push_back(a);
        fi_env_guard env(o);
        live_proc p(args, {});
        ASSERT_TRUE(p.wait_until([&] { return file_size(src.mark) > 0; }, k_wait_ms)) << excerpt(p.err());
        p.send(SIGINT);
        EXPECT_TRUE(p.wait_until([&] { return p.ended(); }, 60000)) << "still running after SIGINT";
        EXPECT_EQ(p.finish(1000), 8) << excerpt(clean_err(p.err()));
        const std::string err = clean_err(p.err());
        EXPECT_FALSE(contains(err, "the worker did not end")) << excerpt(err);
        EXPECT_TRUE(contains(err, "33554432 bytes (32.0M) ")) << excerpt(err);
        // One summary, whoever printed it.
        EXPECT_EQ(err.find("33554432 bytes (32.0M) "), err.rfind("33554432 bytes (32.0M) ")) << excerpt(err);
        if (c.compare) {
            EXPECT_TRUE(contains(err, "no verdict")) << excerpt(err);
            EXPECT_FALSE(contains(err, "diff_same=")) << excerpt(err);
        }
        EXPECT_FALSE(contains(err, "AddressSanitizer")) << excerpt(err);
    }
}

// A compare whose two sides both stall in reads that do not come back (one
// file on both sides, whose block at 32 MiB never answers): the threads of
// both sides' jobs end within one bound, about a second for the run. Each
// side's jobs used to get a second of their own, one after the other. The
// time the joins gave is read from their lines ("did not end within N
// ms"), not measured: together it is at most the one bound. Each side reads
// that block in one read, so two stalls begun are one on each side.
TEST(KxddStop, ACompareOfTwoStalledSidesEndsWithinOneBound) {
    stalling_source src(false);
    fi_options o;
    o.path = src.in;
    o.ranges = {{32ll << 20, (32ll << 20) + 65536}};
    o.stall_ms = 300000;
    o.mark = src.mark;
    fi_env_guard env(o);
    // Steps of 2 MiB: each side's digests are worked on its job's threads.
    live_proc p(kxdd_argv({"if=" + src.in, "of=" + src.in, "diff_mode=byte", "bs=64K", "bs_count=32"}), {});
    ASSERT_TRUE(p.wait_until([&] { return file_size(src.mark) >= 2; }, k_wait_ms)) << p.err();
    p.send(SIGINT);
    EXPECT_TRUE(p.wait_until([&] { return p.ended(); }, 60000)) << "still running after SIGINT";
    EXPECT_EQ(p.finish(1000), 8) << clean_err(p.err());
    const std::string err = clean_err(p.err());
    EXPECT_TRUE(contains(err, "no verdict")) << err;
    long waited = 0;
    static const std::regex re("thread did not end within ([0-9]+) ms");
    for (auto it = std::sregex_iterator(err.begin(), err.end(), re); it != std::sregex_iterator(); ++it)
        waited += std::stol((*it)[1]);
    EXPECT_GT(waited, 0) << "no job thread was left in its read: " << err;
    EXPECT_LE(waited, 1000) << err;
    // Each side's device stays open for its thread, whose read returns into it.
    EXPECT_EQ(count_of(err, "a job thread still reads the device: it stays open"), 2u) << err;
    EXPECT_FALSE(contains(err, "AddressSanitizer")) << err;
}

// The open of the input does not come back (a network file that no longer
// answers): before its output is opened a run has nothing to finish, so the
// stop ends it within about a second with exit 8, and an output that
// existed is left as it was, one that did not is not made - also when the
// open comes back after the stop.
TEST(KxddStop, AnOpenOfTheInputThatDoesNotReturnDoesNotHoldTheExit) {
    struct open_case {
        const char* name;
        std::vector<std::string> ops;
        bool output_exists;
        bool open_returns;  // the held open comes back once the stop was seen
    };
    const open_case cases[] = {
        {"hash", {"hash_mode=md5"}, false, false},
        {"copy onto an existing output", {"of=OUT"}, true, false},
        {"copy to a new output", {"of=OUT"}, false, false},
        {"copy onto an existing output, the open comes back", {"of=OUT"}, true, true},
    };
    for (const open_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        const std::string in = dir.file("in"), out = dir.file("out");
        write_file(in, random_bytes(1u << 20, 61));
        const std::string before = random_bytes(4096, 62);
        if (c.output_exists) write_file(out, before);
        fi_options o;
        o.path = in;
        o.mark = dir.file("mark");
        o.open_wait = dir.file("go");
        std::vector<std::string> ops{"if=" + in, "level=dbg"};
        for (const std::string& op : c.ops) ops.push_back(op == "of=OUT" ? "of=" + out : op);
        std::optional<live_proc> p;
        {
            fi_env_guard env(o);
            p.emplace(kxdd_argv(ops), live_proc::options{});
        }
        ASSERT_TRUE(p->wait_until([&] { return file_size(o.mark) > 0; }, k_wait_ms)) << excerpt(p->err());
        p->send(SIGINT);
        if (c.open_returns) {
            // Once the stop was requested (the handler requests it before
            // it wakes the thread that logs the signal), the open goes on.
            ASSERT_TRUE(p->wait_until([&] { return contains(p->err(), "signum=2"); }, k_wait_ms)) << excerpt(p->err());
            write_file(o.open_wait, "");
        }
        EXPECT_TRUE(p->wait_until([&] { return p->ended(); }, 60000)) << "still running after SIGINT";
        EXPECT_EQ(p->finish(1000), 8) << excerpt(clean_err(p->err()));
        const std::string err = clean_err(p->err());
        EXPECT_FALSE(contains(err, "the worker did not end")) << excerpt(err);
        if (!c.open_returns) {
            EXPECT_TRUE(contains(err, "still in the open of the input")) << excerpt(err);
        }
        if (c.output_exists) {
            EXPECT_TRUE(same_text(read_file(out), before));
        } else {
            EXPECT_FALSE(std::filesystem::exists(out));
        }
        EXPECT_FALSE(contains(err, "AddressSanitizer")) << excerpt(err);
    }
}

// An output whose reader holds it open and never reads: once it is full,
// kxdd's next write has to wait. The test keeps a writing end of its own
// (probe) to see that, and takes what reached the output once kxdd has
// ended.
enum class stuck_kind { fifo, stdout_pipe, stdout_socket, stdout_terminal, stdout_fifo_not_reopened };

struct stuck_output {
    stuck_kind kind;
    temp_dir dir;
    std::vector<std::string> prefix;  // the command line before kxdd's
    std::vector<std::string> ops;     // kxdd's output operands
    int out_fd = -1;                  // kxdd's standard output, or -1
    int reader = -1;
    int probe = -1;

    explicit stuck_output(stuck_kind k) : kind(k) {
        const std::string fifo = dir.file("fifo");
        int fds[2] = {-1, -1};
        switch (k) {
        case stuck_kind::fifo:
            EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
            reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            probe = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            ops = {"of=" + fifo};
            break;
        case stuck_kind::stdout_pipe:
            EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
            reader = fds[0];
            out_fd = probe = fds[1];
            break;
        case stuck_kind::stdout_socket:
            EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
            reader = fds[0];
            out_fd = probe = fds[1];
            break;
        case stuck_kind::stdout_terminal: {
            EXPECT_EQ(openpty(&reader, &probe, nullptr, nullptr, nullptr), 0);
            termios t{};
            tcgetattr(probe, &t);
            cfmakeraw(&t);  // the bytes as written
            tcsetattr(probe, TCSANOW, &t);
            out_fd = probe;
            break;
        }
        case stuck_kind::stdout_fifo_not_reopened:
            // A FIFO that kxdd may not open again: it writes descriptor 1
            // itself, which is blocking and shared with this process.
            EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
            reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            out_fd = probe = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            EXPECT_EQ(chmod(fifo.c_str(), 0), 0);
            // Without the right to pass over permissions, root is refused too.
            if (geteuid() == 0) prefix = {"setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"};
            break;
        }
        if (reader >= 0) fcntl(reader, F_SETFL, fcntl(reader, F_GETFL) | O_NONBLOCK);
    }
    ~stuck_output() {
        for (int fd : {reader, probe})
            if (fd >= 0) close(fd);
    }
    stuck_output(const stuck_output&) = delete;
    stuck_output& operator=(const stuck_output&) = delete;

    // The output takes nothing more. A terminal's room comes in buffers of
    // its line discipline, and it may report room that it does not take:
    // once some bytes are through, its output is stopped (as ^S does).
    bool full() const {
        if (kind == stuck_kind::stdout_terminal) {
            int n = 0;
            return ioctl(reader, FIONREAD, &n) == 0 && n > 0 && tcflow(probe, TCOOFF) == 0;
        }
        pollfd p{probe, POLLOUT, 0};
        return poll(&p, 1, 0) == 0;
    }
    // What the output holds.
    std::string drain() const {
        std::string got;
        char buf[65536];
        for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
        return got;
    }
};

// SIGINT while the write waits for an output that is not read: the stop ends
// the wait, the run ends with exit 8 and its summary, which counts exactly
// the bytes that reached the output, and the worker is not left behind in
// a write. The output is never read before kxdd has ended.
TEST(KxddStop, AWriteThatWaitsForItsReaderEndsAtTheStop) {
    struct stuck_case {
        const char* name;
        stuck_kind kind;
    };
    const stuck_case cases[] = {
        {"FIFO", stuck_kind::fifo},
        {"standard output, a pipe", stuck_kind::stdout_pipe},
        {"standard output, a socket", stuck_kind::stdout_socket},
        {"standard output, a terminal", stuck_kind::stdout_terminal},
        {"standard output, a FIFO not opened again", stuck_kind::stdout_fifo_not_reopened},
    };
    for (const stuck_case& c : cases) {
        SCOPED_TRACE(c.name);
        stuck_output o(c.kind);
        ASSERT_GE(o.reader, 0);
        ASSERT_GE(o.probe, 0);
        if (!o.prefix.empty()) KXDD_E2E_REQUIRE(have_program(o.prefix[0]), o.prefix[0] + " (util-linux)");
        std::vector<std::string> args = o.prefix;
        for (const std::string& a : kxdd_argv({"if=/dev/zero", "bs=1M", "status=md5,sha1"})) args.push_back(a);
        args.insert(args.end(), o.ops.begin(), o.ops.end());
        live_proc p(args, {.out_fd = o.out_fd});
        ASSERT_TRUE(p.wait_until([&] { return o.full(); }, k_wait_ms)) << excerpt(p.err());
        p.send(SIGINT);
        EXPECT_EQ(p.finish(), 8) << excerpt(clean_err(p.err()));
        const std::string err = clean_err(p.err());
        EXPECT_FALSE(contains(err, "did not end")) << excerpt(err);
        const std::string got = o.drain();
        EXPECT_GT(got.size(), 0u);
        EXPECT_EQ(got.find_first_not_of('\0'), std::string::npos) << "not the input's bytes";
        const std::vector<summary> all = summaries(p.err());
        EXPECT_EQ(all.size(), 1u) << excerpt(err);
        if (all.size() != 1) continue;
        EXPECT_EQ(all[0].bytes, got.size());
        EXPECT_EQ(all[0].md5, tool_sum("md5sum", got));
        EXPECT_EQ(all[0].sha1, tool_sum("sha1sum", got));
    }
}

// A copy made slow by the library: 16 blocks of 256 KiB, every read of a
// stalled block held back for 200 ms. A block of this size is one read of
// the input however the input is read (alone or ahead of the writes), so
// every stalled block costs its 200 ms.
constexpr size_t k_slow_block = 256u << 10;

struct slow_copy {
    temp_dir dir;
    std::string in = dir.file("in");
    std::string out = dir.file("out");
    std::string data;

    proc_result run(size_t stalled_blocks, const std::vector<std::string>& ops) {
        data = random_bytes(16 * k_slow_block, 12);
        write_file(in, data);
        fi_options o;
        o.path = in;
        o.ranges = {{k_slow_block, k_slow_block * (1 + stalled_blocks)}};
        o.stall_ms = 200;
        std::vector<std::string> args{"if=" + in, "of=" + out, "bs=256K"};
        args.insert(args.end(), ops.begin(), ops.end());
        fi_env_guard env(o);
        return run_kxdd(args);
    }
};

// 15 reads of at least 200 ms each: the progress line is offered after every
// block and printed when a second has passed since the last one, so at least
// two lines appear; the last one is ended by a line break before the summary.
TEST(KxddProgress, SlowCopyShowsProgressLinesThenTheSummary) {
    slow_copy s;
    proc_result r = s.run(15, {});
    ASSERT_EQ(r.status, 0) << excerpt(r.err);
    EXPECT_TRUE(read_file(s.out) == s.data);
    std::vector<std::string> lines = progress_lines(r.err);
    EXPECT_GE(lines.size(), 2u) << excerpt(r.err);
    static const std::regex re(R"(^(\d+) bytes \([^)]*\), [^,]+, [^,]*, (\d+)%$)");
    int last_pct = -1;
    long long last_bytes = -1;
    for (const std::string& l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, re)) << "[" << l << "]";
        long long bytes = std::stoll(m[1]);
        int pct = std::stoi(m[2]);
        EXPECT_EQ(bytes % static_cast<long long>(k_slow_block), 0);
        EXPECT_EQ(pct, static_cast<int>(bytes / static_cast<long long>(k_slow_block) * 100 / 16)) << l;
        EXPECT_GE(pct, last_pct);
        EXPECT_GT(bytes, last_bytes);
        last_pct = pct;
        last_bytes = bytes;
    }
    size_t cr = r.err.rfind('\r');
    ASSERT_NE(cr, std::string::npos);
    size_t nl = r.err.find('\n', cr);
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(r.err.substr(nl + 1, 16), "16+0 records in\n") << "the summary starts on a line of its own";
    EXPECT_TRUE(contains(clean_err(r.err), "16+0 records in\n16+0 records out\n4194304 bytes (4.0M) copied, "))
        << excerpt(r.err);
}

// Long enough (8 reads of 200 ms) that a progress line would be printed.
TEST(KxddProgress, NoxferHidesProgressButNotTheSummary) {
    slow_copy s;
    proc_result r = s.run(8, {"status=noxfer"});
    ASSERT_EQ(r.status, 0) << excerpt(r.err);
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << excerpt(r.err);
    EXPECT_TRUE(contains(clean_err(r.err), "16+0 records in\n16+0 records out\n4194304 bytes (4.0M) copied, "))
        << excerpt(r.err);
}

TEST(KxddProgress, NoneHidesProgressAndSummary) {
    slow_copy s;
    proc_result r = s.run(8, {"status=none"});
    ASSERT_EQ(r.status, 0) << excerpt(r.err);
    EXPECT_TRUE(read_file(s.out) == s.data);
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << excerpt(r.err);
    std::string err = clean_err(r.err);
    EXPECT_FALSE(contains(err, "records in")) << excerpt(err);
    EXPECT_FALSE(contains(err, " copied, ")) << excerpt(err);
}

}  // namespace
