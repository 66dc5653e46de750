/*
 * Starts child processes for the tests and waits for them under a deadline. run_proc spawns
 * through posix_spawnp with three pipes, feeds the input and gathers standard output and error in
 * one poll loop, then reaps the child through wait_child_until. A child still running at its
 * deadline is killed, together with any process group it leads, and a gtest failure is added. The
 * rest are helpers: the binary's path, text formatting and ANSI stripping, a temporary directory,
 * and whole-file reads and writes.
 */
#include "support/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace {

using steady = std::chrono::steady_clock;

// With O_NONBLOCK, a read or write on a pipe returns EAGAIN instead of stalling the poll loop.
void set_nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Milliseconds left until the deadline, 0 when it has passed.
int ms_left(steady::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Kills a child that outlived its deadline, and the process group it leads
// (a "timeout" or a shell job leads one), then reaps it; the test fails.
void kill_overdue(pid_t pid, const std::string& what, int deadline_ms) {
    // A child whose group id is its own pid leads a group; kill(-pid) reaches the programs it
    // started too.
    if (getpgid(pid) == pid) kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    int st;
    // Reaps the killed child, retrying on EINTR, so no zombie stays behind.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    ADD_FAILURE() << "`" << what << "` still ran after its deadline of " << seconds_text(deadline_ms)
                  << ": killed with SIGKILL";
}

// wait_child with the deadline as a point in time; deadline_ms is what the
// message names.
int wait_child_until(pid_t pid, const std::string& what, steady::time_point deadline, int deadline_ms) {
    // Looked at again after 1 ms, then less often, up to every 10 ms.
    std::chrono::microseconds nap(1000);
    while (true) {
        int st = 0;
        // 0 means the child still runs. Any error other than EINTR (ECHILD, say) returns -1
        // without adding a failure.
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) return st;
        if (r < 0 && errno != EINTR) return -1;
        if (steady::now() >= deadline) {
            kill_overdue(pid, what, deadline_ms);
            return -1;
        }
        std::this_thread::sleep_for(nap);
        // The naps go 1, 2, 4, 8, 10, 10 ms.
        nap = std::min(nap * 2, std::chrono::microseconds(10000));
    }
}

}  // namespace

std::string seconds_text(int ms) {
    char text[32];
    // %g drops trailing zeros: 300 gives "0.3 s", 1000 gives "1 s".
    snprintf(text, sizeof text, "%g s", ms / 1000.0);
    return text;
}

std::string command_text(const std::vector<std::string>& argv) {
    std::string s;
    // Joins with single spaces and no quoting: {"sh", "-c", "a b"} gives "sh -c a b".
    for (const std::string& a : argv) s += (s.empty() ? "" : " ") + a;
    return s;
}

int exit_status(int wait_status) {
    // A child killed by signal 9 gives 137.
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

int wait_child(pid_t pid, const std::string& what, int deadline_ms) {
    return wait_child_until(pid, what, steady::now() + std::chrono::milliseconds(deadline_ms), deadline_ms);
}

proc_result run_proc(const std::vector<std::string>& argv, const std::string& input,
                     const std::vector<std::string>& env, int deadline_ms) {
    const auto deadline = steady::now() + std::chrono::milliseconds(deadline_ms);
    // A child that exits without reading its input must not end the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    // O_CLOEXEC keeps these ends out of the child; the dup2 copies onto 0, 1 and 2 do not carry
    // the flag.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // The child gets its three streams and nothing else: a descriptor another
    // thread of the test holds (the writing end of a FIFO the child reads,
    // say) would otherwise outlive that thread's close in the child.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    // Spawns the child with no signals blocked, whatever mask the calling thread has.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envs;
    // The child gets this process's environment with the extra entries after it.
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    for (auto& e : env) envs.push_back(e);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The parent drops the child's ends, so its reads see end of file once every holder of the
    // write ends has closed them.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        throw std::runtime_error(std::string("spawn ") + argv[0] + ": " + strerror(rc));
    }

    proc_result r;
    size_t written = 0;
    int wfd = in[1];
    // With no input, the write end closes at once and the child reads end of file.
    if (input.empty()) {
        close(wfd);
        wfd = -1;
    } else {
        set_nonblock(wfd);
    }
    set_nonblock(out[0]);
    set_nonblock(err[0]);
    bool out_open = true, err_open = true;
    char buf[65536];
    bool overdue = false;
    // Runs until both outputs reach end of file and the input is written or given up, or the
    // deadline passes.
    while (out_open || err_open || wfd >= 0) {
        pollfd p[3];
        int n = 0;
        int io = -1, ie = -1, iw = -1;
        if (out_open) { io = n; p[n++] = {out[0], POLLIN, 0}; }
        if (err_open) { ie = n; p[n++] = {err[0], POLLIN, 0}; }
        if (wfd >= 0) { iw = n; p[n++] = {wfd, POLLOUT, 0}; }
        // poll waits at most the time left, so the loop cannot outlast the deadline by more than
        // one pass.
        const int left = ms_left(deadline);
        if (left == 0) {
            overdue = true;
            break;
        }
        if (poll(p, n, left) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        auto drain = [&](int idx, int fd, std::string& dst, bool& open) {
            // POLLHUP counts as readable, so a closed pipe is read to its end (read returns 0).
            if (idx < 0 || !(p[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t k = read(fd, buf, sizeof buf);
            if (k > 0) dst.append(buf, k);
            else if (k == 0 || (errno != EAGAIN && errno != EINTR)) open = false;
        };
        drain(io, out[0], r.out, out_open);
        drain(ie, err[0], r.err, err_open);
        if (iw >= 0 && (p[iw].revents & (POLLOUT | POLLERR | POLLHUP))) {
            // A non-blocking write may take only part of what is left; written moves past what it
            // took.
            ssize_t k = write(wfd, input.data() + written, input.size() - written);
            if (k > 0) written += k;
            // EPIPE from a child that closed its input (SIGPIPE is ignored) ends the feeding.
            if ((k < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
                close(wfd);
                wfd = -1;
            }
        }
    }
    if (wfd >= 0) close(wfd);
    close(out[0]);
    close(err[0]);
    // The output gathered so far stays in r; only the status marks the kill.
    if (overdue) {
        kill_overdue(pid, command_text(argv), deadline_ms);
        r.status = -1;
        return r;
    }
    // Uses the same deadline as the loop, not a fresh one.
    int st = wait_child_until(pid, command_text(argv), deadline, deadline_ms);
    r.status = st < 0 ? -1 : exit_status(st);
    return r;
}

std::string kxdd_bin() {
    // The environment override wins over the compiled KXDD_BIN, which wins over "kxdd" looked up
    // in PATH. The property is recorded only while a test is running.
    if (const char* b = getenv("KXDD_BIN_OVERRIDE")) {
        // Marks the test as one that runs the binary: the run against stand-in
        // binaries (tests/opt/kxdd/stub_run.sh) reads this from the XML report.
        if (testing::UnitTest::GetInstance()->current_test_info()) testing::Test::RecordProperty("kxdd_bin", b);
        return b;
    }
#ifdef KXDD_BIN
    return KXDD_BIN;
#else
    return "kxdd";
#endif
}

proc_result run_kxdd(const std::vector<std::string>& args, const std::string& input,
                     const std::vector<std::string>& env) {
    std::vector<std::string> argv{kxdd_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_proc(argv, input, env);
}

std::string strip_ansi(const std::string& text) {
    std::string o;
    for (size_t i = 0; i < text.size(); ++i) {
        // Skips ESC '[' up to the final byte in '@'..'~': "\033[31mred" gives "red". An ESC not
        // followed by '[' is kept.
        if (text[i] == '\033' && i + 1 < text.size() && text[i + 1] == '[') {
            size_t j = i + 2;
            while (j < text.size() && !(text[j] >= '@' && text[j] <= '~')) ++j;
            // The loop's ++i then steps past the final byte. An unterminated sequence drops the
            // rest of the text.
            i = j;
            continue;
        }
        o += text[i];
    }
    return o;
}

std::string first_line(const std::string& text) {
    std::string s = strip_ansi(text);
    // Without a line break, find returns npos and the whole text is returned.
    return s.substr(0, s.find('\n'));
}

temp_dir::temp_dir() {
    char tmpl[] = "/tmp/kxdd-test-XXXXXX";
    // mkdtemp fills in the XXXXXX of tmpl in place.
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    path = tmpl;
}

temp_dir::~temp_dir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(path, ec);
}

std::string read_file(const std::string& path) {
    // A file that cannot be opened gives an empty string, which the callers treat as absent.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& data) {
    // trunc replaces any earlier contents.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}
