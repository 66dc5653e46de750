// Rig of the connection and command tests: a test server with the URL
// that reaches it, connections that end themselves, a certificate for the
// TLS server, and an HTTP CONNECT relay that counts the tunnels it opened.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kxsd_server/kxsd_server_proc.h"
#include "libkxsd/kxsd_conn.h"
#include "libkxsd/kxsd_handle.h"
#include "libkxsd/kxsd_proto.h"
#include "libpal/basic/verr.h"
#include "support/proc.h"

namespace kxsd_rig {

// The account of the test server's defaults.
inline const std::string k_user = "user";
inline const std::string k_pass = "pass";

// "kxp://user:pass@127.0.0.1:port/path?query" (scheme and account as given).
inline std::string url_of(uint16_t port, const std::string& query = "", const std::string& scheme = "kxp",
                          const std::string& account = k_user + ":" + k_pass, const std::string& path = "/img") {
    std::string u = scheme + "://" + account + "@127.0.0.1:" + std::to_string(port) + path;
    if (!query.empty()) u += "?" + query;
    return u;
}

// A connection that ends itself (kxsd_cli_exit) with the test.
struct conn_exit {
    void operator()(kxsd_cli_ctx* c) const { kxsd_cli_exit(c); }
};
using conn_ptr = std::unique_ptr<kxsd_cli_ctx, conn_exit>;

// A connect with an error record of its own.
struct connected {
    std::unique_ptr<verr_info> err = std::make_unique<verr_info>();
    conn_ptr conn;
    explicit connected(const std::string& url, stop_flag* stop = nullptr, int login = 1) {
        kxsd_cli_init();
        conn.reset(kxsd_cli_connect3_imp(url.c_str(), stop, login, err.get()));
    }
    kxsd_cli_ctx* get() const { return conn.get(); }
    kxsd_cli_ctx* operator->() const { return conn.get(); }
    explicit operator bool() const { return conn != nullptr; }
    std::string why() const { return std::to_string(err->code) + " " + verr_msg(err.get()); }
};

// The commands of the server's request log, in order.
inline std::vector<int> cmds_of(const kxsd_server_proc& srv) {
    std::vector<int> out;
    for (const mini_json& r : srv.requests()) out.push_back(static_cast<int>(r["cmd"].i()));
    return out;
}

// A self-signed certificate and key for 127.0.0.1, made once per program.
struct tls_keys {
    temp_dir dir;
    bool ok = false;
    std::string cert() const { return dir.file("c.pem"); }
    std::string key() const { return dir.file("k.pem"); }
    tls_keys() {
        proc_result r = run_proc({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key(), "-out",
                                  cert(), "-days", "2", "-subj", "/CN=127.0.0.1"});
        ok = r.status == 0;
    }
};
inline const tls_keys& keys() {
    static tls_keys k;
    return k;
}

// An HTTP CONNECT proxy on 127.0.0.1 that relays every tunnel in a thread
// of its own and counts the tunnels it opened.
class connect_relay {
public:
    connect_relay() {
        stop_ = eventfd(0, EFD_CLOEXEC);
        lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd_, 16) != 0 ||
            getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return;
        }
        port_ = ntohs(a.sin_port);
        accept_ = std::thread([this] { accept_loop(); });
    }
    ~connect_relay() {
        const uint64_t one = 1;
        (void)!write(stop_, &one, sizeof one);
        if (accept_.joinable()) accept_.join();
        for (auto& t : relays_) t.join();
        for (int fd : fds_) close(fd);
        close(lfd_);
        close(stop_);
    }
    connect_relay(const connect_relay&) = delete;
    connect_relay& operator=(const connect_relay&) = delete;

    uint16_t port() const { return port_; }
    int tunnels() const { return tunnels_.load(); }

private:
    // Waits for fd to be readable; false when the relay stops first.
    bool wait_in(int fd) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
        return poll(p, 2, 30000) > 0 && !(p[1].revents & POLLIN) && (p[0].revents & (POLLIN | POLLHUP | POLLERR));
    }
    void accept_loop() {
        while (wait_in(lfd_)) {
            const int c = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            fds_.push_back(c);
            std::string req;
            char ch;
            while (req.find("\r\n\r\n") == std::string::npos && wait_in(c) && read(c, &ch, 1) == 1) req += ch;
            const size_t sp = req.find(' '), colon = req.find(':', sp), sp2 = req.find(' ', sp + 1);
            if (req.rfind("CONNECT ", 0) != 0 || colon == std::string::npos || sp2 == std::string::npos) continue;
            const int port = std::atoi(req.substr(colon + 1, sp2 - colon - 1).c_str());
            const int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            fds_.push_back(t);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
            const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
            if (write(c, ok.data(), ok.size()) != static_cast<ssize_t>(ok.size())) continue;
            tunnels_++;
            relays_.emplace_back([this, c, t] { relay(c, t); });
        }
    }
    void relay(int a, int b) {
        char buf[65536];
        for (;;) {
            pollfd p[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (poll(p, 3, 30000) <= 0 || (p[2].revents & POLLIN)) break;
            bool done = false;
            for (int i = 0; i < 2 && !done; i++) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = read(p[i].fd, buf, sizeof buf);
                if (n <= 0 || write(p[1 - i].fd, buf, static_cast<size_t>(n)) != n) done = true;
            }
            if (done) break;
        }
        shutdown(a, SHUT_RDWR);
        shutdown(b, SHUT_RDWR);
    }

    int stop_ = -1;
    int lfd_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> tunnels_{0};
    std::vector<int> fds_;  // closed when the relay goes
    std::thread accept_;
    std::vector<std::thread> relays_;  // joined after accept_ has ended
};

}  // namespace kxsd_rig
