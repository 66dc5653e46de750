// Passwords and secret options of device URLs in every shape reach none of
// the places a run writes to or shows: standard error, the log file, the
// syslog server and the process's own arguments (/proc/PID/cmdline), whether
// the URL is the input or the output, whether it opens or fails.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kxdd_e2e.h"
#include "kxsd_server/kxsd_server_proc.h"
#include "libpal/string/str_codec.h"
#include "support/excerpt.h"
#include "support/faultinject.h"
#include "support/proc.h"

namespace {

using namespace kxdd_e2e;

constexpr int k_wait_ms = 60000;  // only reached when something is wrong

// A syslog server on the loopback address: the datagrams kxdd sent it.
class syslog_sink {
public:
    syslog_sink() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~syslog_sink() {
        if (fd_ >= 0) close(fd_);
    }
    int port() const { return port_; }
    // Everything received so far (the sender has ended: nothing more comes).
    std::string take() {
        std::string all;
        char buf[65536];
        for (ssize_t n; (n = recv(fd_, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<size_t>(n)).append("\n");
        return all;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

struct shape {
    const char* name;
    std::string url;  // "{P}" stands for the server's port
    std::vector<std::string> secrets;
};

std::string with_port(std::string url, int port) {
    for (size_t at; (at = url.find("{P}")) != std::string::npos;) url.replace(at, 3, std::to_string(port));
    return url;
}

TEST(KxddUrlSecrets, NoSinkShowsASecretWhateverTheUrlsShape) {
    const std::string password = "SECRETPWa1";
    kxsd_server_proc srv({"--password", password});
    ASSERT_TRUE(srv.started()) << srv.error();
    write_file(srv.file("img"), random_bytes(70000, 61));
    syslog_sink syslog;
    ASSERT_NE(syslog.port(), 0);
    kxdd_copy bin;
    temp_dir dir;
    const std::string log = dir.file("kxdd.log");
    bin.ini("[log]\nlevel=dbg\nfile=" + log + "\nsyslog=udp://127.0.0.1:" + std::to_string(syslog.port()) + "\n");
    const std::string in = dir.file("in");
    write_file(in, random_bytes(5000, 62));

    // A proxy URL with a password, as the options carry it.
    char proxy[256];
    ASSERT_GT(str_base64url_encode_str("http://px:SECRETe2@127.0.0.1:1", proxy, sizeof proxy), 0);

    const std::vector<shape> shapes = {
        {"a password and secret options", "kxp://user:" + password + "@127.0.0.1:{P}/img?cookie=SECRETCKa2&passwd=SECRETa3",
         {password, "SECRETCKa2", "SECRETa3"}},
        {"a raw # in the password, an @ in a cookie",
         "http://127.0.0.1:pa#SECRETb1@127.0.0.1:{P}/img?cookie=a@SECRETb2", {"SECRETb1", "SECRETb2"}},
        {"a raw # before an @ of a cookie", "kxp://127.0.0.1:{P}#SECRETc1@h/img?cookie=a@SECRETc2&x=1",
         {"SECRETc1", "SECRETc2"}},
        {"a raw ? in the password", "kxp://127.0.0.1:pa?SECRETd1@127.0.0.1:{P}/img?proxy_url=SECRETd2&x=1",
         {"SECRETd1", "SECRETd2"}},
        {"a blank before the = of a secret key",
         "kxp://user:" + password + "@127.0.0.1:{P}/img?proxy_url =" + proxy + "&x=1",
         {password, proxy, "SECRETe2"}},
        {"a raw / in the password", "kxp://127.0.0.1:SECRETf1/SECRETf2@127.0.0.1:{P}/img", {"SECRETf1", "SECRETf2"}},
        {"a raw \\ in the password", "kxp://127.0.0.1:SECRETg1\\SECRETg2@127.0.0.1:{P}/img", {"SECRETg1", "SECRETg2"}},
        {"an @ in the password", "kxp://user:SECRETh1@SECRETh2@127.0.0.1:{P}/img", {"SECRETh1", "SECRETh2"}},
        {"an @ in the path of a URL without a user", "kxp://127.0.0.1:{P}/SECRETi1@h/img", {"SECRETi1"}},
        {"quotes and blanks around", " 'kxp://user:SECRETj1@127.0.0.1:{P}/img?cookie=SECRETj2' ",
         {"SECRETj1", "SECRETj2"}},
        {"a fragment after a secret value", "http://127.0.0.1:{P}/f?cookie=SECRETk1#frag", {"SECRETk1"}},
        {"an @ in an ftp password", "ftp://u:SECRETl1@x@127.0.0.1:1/f", {"SECRETl1"}},
        {"a local name", dir.file("none") + "?password=SECRETm1", {"SECRETm1"}},
        {"a saved session name", "///sess?password=SECRETn1", {"SECRETn1"}},
        {"a percent-encoded password", "kxp://user:SECRET%2Fo1@127.0.0.1:{P}/img", {"SECRET%2Fo1", "SECRET/o1"}},
    };
    for (const shape& s : shapes) {
        SCOPED_TRACE(s.name);
        const std::string url = with_port(s.url, srv.port());
        struct sink {
            const char* name;
            std::string text;
        };
        std::vector<sink> sinks;
        // The URL as output: the run is held at the open of its input, after
        // its operands were read, while its arguments are looked at.
        {
            fi_options o;
            o.path = in;
            o.mark = dir.file("mark");
            o.open_wait = dir.file("go");
            unlink(o.mark.c_str());
            unlink(o.open_wait.c_str());
            std::optional<live_proc> p;
            {
                fi_env_guard env(o);
                p.emplace(std::vector<std::string>{bin.bin, "if=" + in, "of=" + url}, live_proc::options{});
            }
            ASSERT_TRUE(p->wait_until([&] { return file_size(o.mark) > 0; }, k_wait_ms)) << excerpt(p->err());
            const std::string cmdline = read_file("/proc/" + std::to_string(p->pid()) + "/cmdline");
            write_file(o.open_wait, "");
            p->finish(k_wait_ms);
            ASSERT_TRUE(contains(cmdline, "of=")) << excerpt(cmdline);
            sinks.push_back({"arguments", cmdline});
            sinks.push_back({"standard error (output)", p->err()});
            sinks.push_back({"log file (output)", read_file(log)});
            sinks.push_back({"syslog (output)", syslog.take()});
        }
        // The URL as input.
        {
            proc_result r = run_proc({"timeout", "60", bin.bin, "if=" + url, "of=/dev/null"});
            sinks.push_back({"standard error (input)", r.err + r.out});
            sinks.push_back({"log file (input)", read_file(log)});
            sinks.push_back({"syslog (input)", syslog.take()});
        }
        for (const sink& k : sinks) {
            EXPECT_FALSE(k.text.empty()) << k.name << " holds nothing";
            for (const std::string& secret : s.secrets) {
                EXPECT_FALSE(contains(k.text, secret)) << secret << " in the " << k.name << ":\n" << excerpt(k.text);
            }
        }
    }
}

}  // namespace
