// Passwords and secret options of device URLs in every shape reach none of
// the places a run writes to or shows: standard error, the log file, the
// syslog server, the binary log and the process's own arguments
// (/proc/PID/cmdline), whether the URL is the input or the output, whether it
// opens or fails; nor does a secret under any of the keys users put secrets
// under, however the key is written.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kxdd_e2e.h"
#include "kxsd_server/kxsd_server_proc.h"
#include "lib/libbsv/bsv_oracle.h"
#include "libbsv/bsv_net.h"
#include "libpal/string/str_codec.h"
#include "support/excerpt.h"
#include "support/faultinject.h"
#include "support/proc.h"

namespace {

using namespace kxdd_e2e;

constexpr int k_wait_ms = 60000;  // only reached when something is wrong

// A UDP server on the loopback address (the syslog or the binary log): the
// datagrams kxdd sent it.
class udp_sink {
public:
    udp_sink() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~udp_sink() {
        if (fd_ >= 0) close(fd_);
    }
    int port() const { return port_; }
    // Every datagram received so far (the sender has ended: nothing more comes).
    std::vector<std::string> datagrams() {
        std::vector<std::string> all;
        char buf[65536];
        for (ssize_t n; (n = recv(fd_, buf, sizeof buf, 0)) > 0;) all.emplace_back(buf, static_cast<size_t>(n));
        return all;
    }
    // The datagrams as text, one a line.
    std::string take() {
        std::string all;
        for (const std::string& d : datagrams()) all.append(d).append("\n");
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
    udp_sink syslog;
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
        {"a token as the user, no password", "https://SECRETp1@127.0.0.1:1/f", {"SECRETp1"}},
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

// The texts of the binary log's records, one a line.
std::string record_texts(const std::vector<std::string>& datagrams) {
    std::string all;
    for (const std::string& d : datagrams) {
        const bsv_oracle::packet p =
            bsv_oracle::read_packet(std::vector<uint8_t>(d.begin(), d.end()), BSV_NET_KEY, sizeof BSV_NET_KEY);
        if (!p.ok) continue;
        const bsv_oracle::record rec = bsv_oracle::read_record(p.data.data(), p.data.size());
        for (const std::string& t : rec.texts) all.append(t).append("\n");
    }
    return all;
}

// Every key users put secrets under, in every writing, in every place the
// run shows its operands: the value is hidden and the key kept. Each run is
// held on a FIFO input (its operands read, its arguments rewritten) while
// /proc/PID/cmdline is read; its output then fails to open or is written.
TEST(KxddUrlSecrets, EverySecretKeyIsHiddenInEveryPlace) {
    kxdd_copy bin;
    temp_dir dir;
    udp_sink syslog, bsvlog;
    ASSERT_NE(syslog.port(), 0);
    ASSERT_NE(bsvlog.port(), 0);
    const std::string log = dir.file("kxdd.log");
    bin.ini("[log]\nlevel=dbg\nfile=" + log + "\nsyslog=udp://127.0.0.1:" + std::to_string(syslog.port()) +
            "\nbsvlog=udp://127.0.0.1:" + std::to_string(bsvlog.port()) + "\n");
    // A proxy file without the proxy named: its error line names the proxy.
    write_file(bin.dir.file("kx_proxy.ini"), "[office]\nproto=http\nip=127.0.0.1\nport=1\n");
    const std::string fifo = dir.file("in.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string local = dir.file("out.img");
    // Nothing listens on port 1: the output's open fails with its name.
    const std::string remote = "kxp://bob:SECRETpw@127.0.0.1:1/img";

    struct row {
        std::string name;
        std::vector<std::string> operands;
        std::vector<std::string> kept;  // what every place shows of the operands
        std::vector<std::string> secrets;
    };
    // Every key at once, each with a value of its own.
    row every_key{"every key", {}, {}, {}};
    std::string query = "?x=1";
    for (const char* key : {"password", "passwd", "pwd", "pass", "token", "access_token", "api_key", "apikey", "key",
                            "secret", "auth", "authorization", "signature", "sig", "credential", "cookie", "session",
                            "proxy_url"}) {
        const std::string k(key);
        query += "&" + k + "=SECRET_" + k;
        every_key.kept.push_back("&" + k + "=");
        every_key.secrets.push_back("SECRET_" + k);
    }
    every_key.operands = {"of=" + local + query + "&y=2"};
    const std::vector<row> rows = {
        every_key,
        {"capital", {"of=" + remote + "?Password=SECRETw1"}, {"Password="}, {"SECRETpw", "SECRETw1"}},
        {"capitals", {"of=" + local + "?PASSWORD=SECRETw2"}, {"PASSWORD="}, {"SECRETw2"}},
        {"encoded key", {"of=" + remote + "?pass%77ord=SECRETw3"}, {"pass%77ord="}, {"SECRETpw", "SECRETw3"}},
        {"blank encoded after the key", {"of=" + local + "?a=1&proxy_url%20=SECRETw4"}, {"proxy_url%20="},
         {"SECRETw4"}},
        {"blanks as +", {"of=" + remote + "?+Token+=SECRETw5&a=1"}, {"+Token+="}, {"SECRETpw", "SECRETw5"}},
        {"key repeated", {"of=" + local + "?api_key=SECRETw6&a=1&api_key=SECRETw7"}, {"api_key="},
         {"SECRETw6", "SECRETw7"}},
        {"& encoded in the value", {"of=" + local + "?access_token=SECRETw8a%26SECRETw8b&a=1"}, {"access_token="},
         {"SECRETw8a", "SECRETw8b"}},
        {"proxy with a password", {"of=" + remote, "proxy=http://pu:SECRETw9@127.0.0.1:3128"}, {"pu:"},
         {"SECRETpw", "SECRETw9"}},
        {"URL inside a value", {"of=" + remote + "?next=http%3A%2F%2Fa%3ASECRETwa%40b"}, {"next="},
         {"SECRETpw", "SECRETwa"}},
    };

    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::string> argv{bin.bin, "if=" + fifo, "bs=4k"};
        argv.insert(argv.end(), r.operands.begin(), r.operands.end());
        live_proc p(argv, live_proc::options{});
        // The write end opens once kxdd has opened the FIFO to read it.
        int w = -1;
        ASSERT_TRUE(p.wait_until([&] { return (w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
                                 k_wait_ms))
            << excerpt(p.err());
        const std::string cmdline = read_file("/proc/" + std::to_string(p.pid()) + "/cmdline");
        const std::string data = random_bytes(8192, 71);
        EXPECT_EQ(write(w, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        close(w);
        p.finish(k_wait_ms);
        const struct {
            const char* name;
            std::string text;
        } places[] = {
            {"arguments", cmdline},
            {"standard error", p.err()},
            {"log file", read_file(log)},
            {"syslog", syslog.take()},
            {"binary log", record_texts(bsvlog.datagrams())},
        };
        for (const auto& place : places) {
            for (const std::string& kept : r.kept)
                EXPECT_TRUE(contains(place.text, kept)) << "the " << place.name << " lacks " << kept << ":\n"
                                                        << excerpt(place.text);
            for (const std::string& secret : r.secrets)
                EXPECT_FALSE(contains(place.text, secret)) << secret << " in the " << place.name << ":\n"
                                                           << excerpt(place.text);
        }
        unlink(log.c_str());
        unlink(local.c_str());
    }
}

}  // namespace
