// Logging and configuration files that are not what they should be: a FIFO
// in place of an ini file or of the log file, log files that cannot be
// opened, an unreachable syslog server, values of the "log" section and of
// the client configuration that are refused. None of them may hold up or
// change the copy, and each is said once.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "kxdd_e2e.h"
#include "support/excerpt.h"
#include "support/proc.h"

namespace {

using kxdd_e2e::count_of;
using kxdd_e2e::kxdd_copy;
using kxdd_e2e::live_proc;

// A run gets this long; a hang fails the case, never the suite.
constexpr int k_limit_ms = 20000;

// A TCP port on the loopback address that nothing listens on.
int closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        a.sin_port = htons(9);
    close(fd);
    return ntohs(a.sin_port);
}

// What one case works with: kxdd beside its "kxdd.ini", the directory of the
// client configuration, and the reading end of a FIFO when the case has one.
struct setting {
    kxdd_copy k;
    temp_dir conf;
    int reader = -1;
    ~setting() {
        if (reader >= 0) close(reader);
    }
    std::string fifo(const std::string& path) {
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
        return path;
    }
    // A FIFO whose reader is there but reads nothing, with the smallest pipe.
    std::string unread_fifo(const std::string& path) {
        fifo(path);
        reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(reader, 0);
        fcntl(reader, F_SETPIPE_SZ, 4096);
        return path;
    }
};

struct log_case {
    const char* name;
    // Makes the files; returns the lines that standard error must hold once each.
    std::function<std::vector<std::string>(setting&)> setup;
    // Runs once kxdd has started, before its input comes (then from a pipe,
    // else from a file).
    std::function<void(setting&, live_proc&)> started = nullptr;
    // Further checks after the run.
    std::function<void(setting&)> after = nullptr;
};

std::vector<log_case> cases() {
    std::vector<log_case> v;
    v.push_back({"kxdd.ini is a FIFO", [](setting& s) {
                     s.fifo(s.k.dir.file("kxdd.ini"));
                     return std::vector<std::string>{"kxdd.ini is not a regular file\n"};
                 }});
    v.push_back({"the client configuration is a FIFO", [](setting& s) {
                     s.fifo(s.conf.file("kx_client.ini"));
                     return std::vector<std::string>{"kx_client.ini is not a regular file\n"};
                 }});
    v.push_back({"a log FIFO whose reader reads nothing", [](setting& s) {
                     const std::string f = s.unread_fifo(s.k.dir.file("log.fifo"));
                     s.k.ini("[log]\nlevel=verb\nfile=" + f + "\n");
                     return std::vector<std::string>{"error: log file [" + f +
                                                     "] is not read: lines that would wait for its reader are dropped\n"};
                 }});
    v.push_back({"a log FIFO whose reader goes away",
                 [](setting& s) {
                     const std::string f = s.unread_fifo(s.k.dir.file("log.fifo"));
                     s.k.ini("[log]\nlevel=dbg\nfile=" + f + "\n");
                     return std::vector<std::string>{"error: log file [" + f + "]: Broken pipe: its lines are dropped\n"};
                 },
                 [](setting& s, live_proc& p) {
                     // The first line has come: the reader goes, and the lines of the copy follow.
                     pollfd pf{s.reader, POLLIN, 0};
                     ASSERT_TRUE(p.wait_until([&] { return poll(&pf, 1, 0) == 1; }, k_limit_ms)) << excerpt(p.err());
                     close(s.reader);
                     s.reader = -1;
                 }});
    for (const char* mode : {"A", "append", "a+", "1"}) {
        v.push_back({mode,
                     [mode](setting& s) {
                         write_file(s.k.dir.file("kxdd.log"), "an older run\n");
                         s.k.ini(std::string("[log]\nlevel=dbg\nfile_mode=") + mode + "\nfile=" + s.k.dir.file("kxdd.log") +
                                 "\n");
                         return std::vector<std::string>{std::string("error: invalid file_mode [") + mode +
                                                         "] (a|w): the log file is appended to\n"};
                     },
                     nullptr,
                     [](setting& s) {
                         const std::string log = read_file(s.k.dir.file("kxdd.log"));
                         EXPECT_EQ(log.rfind("an older run\n", 0), 0u) << excerpt(log);
                         EXPECT_GT(log.size(), 13u) << "the run's lines follow";
                     }});
    }
    v.push_back({"a log file in a missing directory", [](setting& s) {
                     const std::string f = s.k.dir.file("no/such/dir/kxdd.log");
                     s.k.ini("[log]\nfile=" + f + "\n");
                     return std::vector<std::string>{"error: cannot open log file [" + f + "]: No such file or directory\n"};
                 }});
    v.push_back({"a log file name too long", [](setting& s) {
                     const std::string f = s.k.dir.file(std::string(300, 'n'));
                     s.k.ini("[log]\nfile=" + f + "\n");
                     return std::vector<std::string>{"error: cannot open log file [" + f + "]: File name too long\n"};
                 }});
    v.push_back({"an unreachable syslog server", [](setting& s) {
                     const std::string port = std::to_string(closed_port());
                     const std::string url = "tcp://127.0.0.1:" + port;
                     s.k.ini("[log]\nlevel=verb\nsyslog=" + url + "\n");
                     return std::vector<std::string>{"failed to connect to 127.0.0.1 port " + port + "\n",
                                                     "error: syslog [" + url +
                                                         "]: its lines are dropped, the next try in 30 s\n"};
                 }});
    v.push_back({"a syslog server whose name does not resolve", [](setting& s) {
                     s.k.ini("[log]\nlevel=verb\nsyslog=udp://kxdd-test.invalid:514\n");
                     return std::vector<std::string>{"failed to resolve name kxdd-test.invalid port 514\n",
                                                     "error: syslog [udp://kxdd-test.invalid:514]: its lines are dropped\n"};
                 }});
    for (const char* size : {"99999999999999999999999", "99999999999999999999999k"}) {
        v.push_back({size, [size](setting& s) {
                         s.k.ini("[log]\nfile=" + s.k.dir.file("kxdd.log") + "\nfile_size=" + size + "\n");
                         return std::vector<std::string>{std::string("log2_ioctl log.file_size=") + size +
                                                         " (capped at 2147483647)\n"};
                     }});
    }
    for (const char* size : {"12abc", "abc", "-5"}) {
        v.push_back({size, [size](setting& s) {
                         s.k.ini("[log]\nfile=" + s.k.dir.file("kxdd.log") + "\nfile_size=" + size + "\n");
                         return std::vector<std::string>{std::string("log2_ioctl log.file_size=") + size +
                                                         " (not a size error)\n"};
                     }});
    }
    for (const char* timeout : {"abc", "-1", "0", "12abc"}) {
        v.push_back({timeout, [timeout](setting& s) {
                         write_file(s.conf.file("kx_client.ini"), std::string("[conf]\nread_timeout=") + timeout + "\n");
                         return std::vector<std::string>{std::string("[read_timeout] value [") + timeout +
                                                         "] is not a number of seconds above 0: the default 15 is used\n"};
                     }});
    }
    return v;
}

TEST(KxddLogOutputs, TroubleOfLoggingAndConfigurationIsSaidOnceAndTheCopyGoesOn) {
    const std::string data = kxdd_e2e::random_bytes(256 * 1024, 21);
    for (const log_case& c : cases()) {
        SCOPED_TRACE(c.name);
        setting s;
        const std::vector<std::string> said = c.setup(s);
        setenv("KX_ENV_CONF_DIR", s.conf.path.c_str(), 1);
        const std::string in = s.k.dir.file("in.bin"), out = s.k.dir.file("out.bin");
        std::vector<std::string> argv{s.k.bin, "of=" + out, "bs=4096"};
        if (!c.started) {
            write_file(in, data);
            argv.push_back("if=" + in);
        }
        live_proc p(argv, {.pipe_in = c.started != nullptr});
        unsetenv("KX_ENV_CONF_DIR");
        if (c.started) {
            c.started(s, p);
            ASSERT_TRUE(p.feed(data)) << excerpt(p.err());
        }
        const int status = p.finish(k_limit_ms);
        if (status == -1) {
            ADD_FAILURE() << "no end within the limit\n" << excerpt(p.err());
            continue;
        }
        EXPECT_EQ(status, 0) << excerpt(p.err());
        EXPECT_TRUE(read_file(out) == data) << "the copy differs";
        for (const std::string& line : said)
            EXPECT_EQ(count_of(p.err(), line), 1u) << excerpt(line) << "\n" << excerpt(p.err());
        if (c.after) c.after(s);
    }
}

}  // namespace
