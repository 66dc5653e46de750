// A child that outlives its deadline is killed, with the process group it
// leads, and fails its test at once with a message that names it; every way
// the tests wait for a child keeps a deadline, and a helper process ends
// with the scope that started it.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "opt/kxdd/kxdd_e2e.h"
#include "support/child_wait.h"
#include "support/proc.h"
#include "support/wait_until.h"

namespace {

using steady = std::chrono::steady_clock;

double seconds_since(steady::time_point t0) { return std::chrono::duration<double>(steady::now() - t0).count(); }

// Whether a process is gone: no such process, or a zombie no one has reaped
// yet (a grandchild handed over to the reaper).
bool gone(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

TEST(ChildWait, RunProcKillsAChildPastItsDeadlineAndFails) {
    const auto t0 = steady::now();
    proc_result r;
    EXPECT_NONFATAL_FAILURE(r = run_proc({"sleep", "60"}, "", {}, 300),
                            "`sleep 60` still ran after its deadline of 0.3 s: killed with SIGKILL");
    EXPECT_EQ(r.status, -1) << "not an exit status of the program";
    EXPECT_LT(seconds_since(t0), 20.0);
}

// A child that never reads its input, or reads it and never ends.
TEST(ChildWait, RunProcDeadlineHoldsWhileFeedingAndAfterTheOutputsClose) {
    const std::string input(4u << 20, 'x');  // more than a pipe holds
    for (const char* script : {"exec sleep 60", "exec >/dev/null 2>&1 </dev/null; exec sleep 60"}) {
        SCOPED_TRACE(script);
        const auto t0 = steady::now();
        proc_result r;
        EXPECT_NONFATAL_FAILURE(r = run_proc({"sh", "-c", script}, input, {}, 300), "still ran after its deadline");
        EXPECT_EQ(r.status, -1);
        EXPECT_LT(seconds_since(t0), 20.0);
    }
}

// "timeout" leads a process group: killing it alone would leave the
// program it runs behind, holding the test's pipes.
TEST(ChildWait, TheGroupTheChildLeadsIsKilledWithIt) {
    temp_dir dir;
    const std::string pid_file = dir.file("pid");
    EXPECT_NONFATAL_FAILURE(
        run_proc({"timeout", "120", "sh", "-c", "echo $$ >" + pid_file + "; exec sleep 60"}, "", {}, 1000),
        "still ran after its deadline");
    const pid_t grandchild = static_cast<pid_t>(std::stol("0" + read_file(pid_file)));
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(wait_until([&] { return gone(grandchild); }, 10000)) << "the program run by timeout is still there";
}

TEST(ChildWait, WaitChildKillsAForkedChildPastItsDeadline) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        pause();
        _exit(0);
    }
    int st = 0;
    EXPECT_NONFATAL_FAILURE(st = wait_child(pid, "the paused child", 200),
                            "`the paused child` still ran after its deadline of 0.2 s");
    EXPECT_EQ(st, -1);
    EXPECT_TRUE(gone(pid)) << "reaped";
}

TEST(ChildWait, WaitChildGivesTheStatusOfAChildThatEnds) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(7);
    const int st = wait_child(pid, "the child");
    EXPECT_EQ(exit_status(st), 7);
}

// The process a test works with: its input not taken, or no end after the
// input is closed.
TEST(ChildWait, LiveProcessFeedAndFinishFailAtTheirDeadline) {
    using kxdd_e2e::live_proc;
    {
        live_proc p({"sleep", "60"}, {.pipe_in = true});
        bool fed = true;
        EXPECT_NONFATAL_FAILURE(fed = p.feed(std::string(4u << 20, 'x'), 300),
                                "`sleep 60` did not read");
        EXPECT_FALSE(fed);
    }
    live_proc p({"sleep", "60"}, {});
    int status = 0;
    EXPECT_NONFATAL_FAILURE(status = p.finish(300), "`sleep 60` still ran 0.3 s after its input was closed");
    EXPECT_EQ(status, -1);
}

// A writer into a FIFO that nothing opens for reading waits in its open:
// it ends with its scope, killed and reaped by the test, and a writer that
// gets its reader delivers the whole file.
TEST(ChildWait, AFifoWriterEndsWithItsScopeWhetherOrNotItGotAReader) {
    temp_dir dir;
    const std::string source = dir.file("source"), fifo = dir.file("fifo");
    const std::string data(200000, 'd');  // more than a pipe holds
    write_file(source, data);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    pid_t pid = -1;
    {
        kxdd_e2e::fifo_writer w(source, fifo);
        pid = w.pid();
        ASSERT_GT(pid, 0);
    }
    int st = 0;
    EXPECT_EQ(waitpid(pid, &st, WNOHANG), -1) << "not reaped";
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(kill(pid, 0), -1) << "still there";

    kxdd_e2e::fifo_writer w(source, fifo);
    const proc_result r = run_proc({"cat", fifo});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == data) << r.out.size() << " bytes";
    EXPECT_EQ(w.finish(), 0);
}

}  // namespace
