// Running kxdd from a shell line with the test at the other end of its
// streams (feeding its input, reading its output, sending SIGINT at a chosen
// moment), reading the summary it prints, and drawing test cases from a seed.
// Shared by the end-to-end tests that draw their cases (test_kxdd_random.cpp,
// test_kxdd_sweep.cpp).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "kxdd_e2e.h"

extern char** environ;

namespace kxdd_e2e {

// splitmix64: the same rounds from a seed with any standard library.
struct draw {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // lo to hi, both included.
    uint64_t in(uint64_t lo, uint64_t hi) { return hi <= lo ? lo : lo + next() % (hi - lo + 1); }
    bool chance(unsigned percent) { return next() % 100 < percent; }
    std::string bytes(size_t n) {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; i += 8) {
            uint64_t v = next();
            for (size_t k = 0; k < 8 && i + k < n; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
        }
        return s;
    }
    std::string alnum(size_t n) {
        static constexpr char k_chars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        std::string s;
        for (size_t i = 0; i < n; ++i) s += k_chars[next() % (sizeof k_chars - 1)];
        return s;
    }
};

// The fill of one unreadable sector: the text in groups of 32 bytes, each
// padded with zero bytes.
inline std::string fill_sector(const std::string& text) {
    std::string group = text;
    group.resize(32, '\0');
    std::string s;
    while (s.size() < 512) s += group;
    return s;
}

// The lines of standard error, without progress lines and colours.
inline std::vector<std::string> err_lines(const std::string& err) {
    std::vector<std::string> lines;
    const std::string text = clean_err(err);
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

inline std::vector<std::string> records_lines(const std::string& err) {
    static const std::regex re(R"(^\d+\+\d+ records (in|out)$)");
    std::vector<std::string> out;
    for (const std::string& line : err_lines(err))
        if (std::regex_match(line, re)) out.push_back(line);
    return out;
}

// The number that starts the last line matching re, or -1.
inline long long last_number(const std::string& err, const std::regex& re) {
    long long v = -1;
    for (const std::string& line : err_lines(err)) {
        std::smatch m;
        if (std::regex_search(line, m, re)) v = std::stoll(m[1]);
    }
    return v;
}

inline long long summary_bytes(const std::string& err) {
    static const std::regex re(R"(^(\d+) bytes \(.*\) copied, )");
    return last_number(err, re);
}

inline long long dd_summary_bytes(const std::string& err) {
    // "1 byte copied" in the singular.
    static const std::regex re(R"(^(\d+) bytes? .*copied, )");
    return last_number(err, re);
}

inline long long unread_bytes(const std::string& err) {
    static const std::regex re(R"(^(\d+) bytes \(.*\) of the input could not be read: )");
    return last_number(err, re);
}

inline std::string difference(const std::string& got, const std::string& want) {
    size_t i = 0;
    const size_t n = std::min(got.size(), want.size());
    while (i < n && got[i] == want[i]) ++i;
    return "size " + std::to_string(got.size()) + " for " + std::to_string(want.size()) +
           (i < n || got.size() != want.size() ? ", first difference at byte " + std::to_string(i) : "");
}

// ---- running a command ----

inline std::string sh_quoted(const std::string& s) {
    if (!s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-=+,./:") ==
                          std::string::npos)
        return s;
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

struct run_result {
    int status = -1;  // the exit status, or 128 + the signal
    bool timed_out = false;
    bool interrupted = false;  // SIGINT was sent
    int stop_ms = -1;          // from the SIGINT to the end, in milliseconds
    std::string err;
    std::string out;  // what the test read of a stream output
};

// The streams of a run the test is the other end of.
struct script_io {
    const std::string* feed = nullptr;  // the input's bytes, sent by the test
    std::string in_fifo;                // they go into this FIFO, else standard input
    bool hold = false;                  // the input stays open; SIGINT once every byte is taken
    bool out_pipe = false;              // standard output is a pipe the test reads
    std::string out_fifo;               // the test reads this FIFO
};

// Whether process pid holds the file path open (a FIFO it opened).
inline bool holds_open(pid_t pid, const std::string& path) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    bool found = false;
    char target[PATH_MAX];
    while (dirent* e = readdir(d)) {
        const std::string link = dir + "/" + e->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && path.compare(0, std::string::npos, target, static_cast<size_t>(n)) == 0) found = true;
    }
    closedir(d);
    return found;
}

// Runs "sh -c script" in a process group of its own, feeding it the bytes of
// io.feed (when given) through a pipe or a FIFO, and reading its output
// stream; SIGINT goes to it once interrupt_when holds, or once a held input
// is all taken. Killed with its group after limit_ms.
inline run_result run_script(const std::string& script, const script_io& io, const std::function<bool()>& interrupt_when,
                             int limit_ms) {
    run_result r;
    const std::string* feed = io.feed;
    const bool fifo_in = feed && !io.in_fifo.empty();
    int err_pipe[2], in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
    if (pipe2(err_pipe, O_CLOEXEC) != 0 || (feed && !fifo_in && pipe2(in_pipe, O_CLOEXEC) != 0) ||
        (io.out_pipe && pipe2(out_pipe, O_CLOEXEC) != 0)) {
        r.err = "pipe failed";
        return r;
    }
    // Read-write: the test's ends open at once, before kxdd opens the other.
    if (fifo_in) in_pipe[1] = open(io.in_fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    int out_fd = io.out_pipe ? out_pipe[0] : -1;
    if (!io.out_fifo.empty()) out_fd = open(io.out_fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (feed && !fifo_in) posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (io.out_pipe) posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, deflt;
    sigemptyset(&none);
    sigemptyset(&deflt);
    for (int s : {SIGINT, SIGPIPE, SIGXFSZ}) sigaddset(&deflt, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &deflt);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "sh", &fa, &attr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(err_pipe[1]);
    if (feed && !fifo_in) close(in_pipe[0]);
    if (io.out_pipe) close(out_pipe[1]);
    int in_fd = feed ? in_pipe[1] : -1, err_fd = err_pipe[0];
    if (rc != 0) {
        if (in_fd >= 0) close(in_fd);
        if (out_fd >= 0) close(out_fd);
        close(err_fd);
        r.err = std::string("spawn failed: ") + strerror(rc);
        return r;
    }
    fcntl(err_fd, F_SETFL, O_NONBLOCK);
    if (in_fd >= 0) fcntl(in_fd, F_SETFL, O_NONBLOCK);
    if (out_fd >= 0) fcntl(out_fd, F_SETFL, O_NONBLOCK);
    size_t fed = 0;
    if (in_fd >= 0 && feed->empty() && !fifo_in && !io.hold) {
        close(in_fd);
        in_fd = -1;
    }
    // Bytes sent that kxdd has not taken yet.
    auto unread = [&in_fd] {
        int n = -1;
        return in_fd >= 0 && ioctl(in_fd, FIONREAD, &n) == 0 ? n : -1;
    };
    auto read_out = [&r, &out_fd] {
        char b[65536];
        ssize_t k;
        while (out_fd >= 0 && (k = read(out_fd, b, sizeof b)) > 0) r.out.append(b, static_cast<size_t>(k));
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    bool ended = false;
    int st = 0;
    std::chrono::steady_clock::time_point stopped_at;
    char buf[65536];
    while (!ended) {
        pollfd pf[2];
        int n = 0;
        if (err_fd >= 0) pf[n++] = {err_fd, POLLIN, 0};
        if (in_fd >= 0 && fed < feed->size()) pf[n++] = {in_fd, POLLOUT, 0};
        poll(pf, n, 10);
        read_out();
        if (err_fd >= 0) {
            ssize_t k;
            while ((k = read(err_fd, buf, sizeof buf)) > 0) r.err.append(buf, static_cast<size_t>(k));
            if (k == 0) {
                close(err_fd);
                err_fd = -1;
            }
        }
        if (in_fd >= 0 && fed < feed->size()) {
            ssize_t k = write(in_fd, feed->data() + fed, feed->size() - fed);
            if (k > 0) fed += static_cast<size_t>(k);
            if (k < 0 && errno != EAGAIN && errno != EINTR) {
                close(in_fd);
                in_fd = -1;
            }
        }
        // The test's end of a FIFO closes once kxdd has it open and has
        // taken every byte (closed before, the bytes would go with it); with
        // no bytes to give, once kxdd holds it open.
        if (in_fd >= 0 && fed == feed->size() && !io.hold &&
            (!fifo_in || (fed > 0 ? unread() == 0 : holds_open(pid, io.in_fifo)))) {
            close(in_fd);
            in_fd = -1;
        }
        if (io.hold && in_fd >= 0 && fed == feed->size() && !r.interrupted && unread() == 0) {
            kill(pid, SIGINT);
            r.interrupted = true;
            stopped_at = std::chrono::steady_clock::now();
        }
        if (interrupt_when && !r.interrupted && interrupt_when()) {
            kill(pid, SIGINT);
            r.interrupted = true;
            stopped_at = std::chrono::steady_clock::now();
        }
        ended = waitpid(pid, &st, WNOHANG) == pid;
        if (ended && r.interrupted)
            r.stop_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - stopped_at)
                                             .count());
        if (!ended && std::chrono::steady_clock::now() > deadline) {
            kill(-pid, SIGKILL);
            while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
            r.timed_out = ended = true;
        }
    }
    if (in_fd >= 0) close(in_fd);
    read_out();
    if (out_fd >= 0) close(out_fd);
    // What is left in the pipe (for a second at most).
    while (err_fd >= 0) {
        pollfd pf{err_fd, POLLIN, 0};
        if (poll(&pf, 1, 1000) <= 0) break;
        ssize_t k = read(err_fd, buf, sizeof buf);
        if (k > 0) {
            r.err.append(buf, static_cast<size_t>(k));
        } else if (k == 0 || errno != EAGAIN) {
            break;
        }
    }
    if (err_fd >= 0) close(err_fd);
    r.status = r.timed_out ? -1 : WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

}  // namespace kxdd_e2e
