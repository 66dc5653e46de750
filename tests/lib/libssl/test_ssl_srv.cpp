/*
 * Runs the library's TLS server and client against each other over a connected socket pair, with
 * the server on its own thread. It also checks the logging of failed server configurations and of
 * the mbedtls debug callback. The server session comes from ssl_srv_new on one end of the pair and
 * the client session from ssl_cli_connect on the other. After that, net_read and net_write on each
 * net_chan carry data through its session. Sessions are freed before their channels are closed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libnet/net_chan.h"
#include "libpal/os/posix/os_socket.h"
#include "libssl/ssl_cli.h"
#include "support/ci.h"
#include "support/log_capture.h"
#include "tls_test_util.h"

using namespace tls_test;

namespace {

// Lets unique_ptr release a server configuration through sd_srv_ssl_conf_free.
struct srv_conf_deleter {
    void operator()(ssl_srv_conf* c) const { sd_srv_ssl_conf_free(c); }
};

TEST(TlsServer, OwnClientAndServerOverASocketPair) {
    TEST_REQUIRE(test_keys().ok, "openssl is missing");
    std::unique_ptr<ssl_srv_conf, srv_conf_deleter> sconf(
        sd_srv_ssl_conf_new(test_keys().cert().c_str(), test_keys().key().c_str()));
    ASSERT_NE(sconf, nullptr);
    conf_ptr cconf(ssl_cli_conf_new());
    ASSERT_NE(cconf, nullptr);
    uint64_t pair[2];
    // Success is reported as 1 here, not 0.
    ASSERT_EQ(os_socket_pair(OS_SOCKET_STREAM, pair), 1);
    net_chan cli{}, srv{};
    cli.kind = srv.kind = NET_CHAN_TCP;
    cli.handle = pair[0];
    srv.handle = pair[1];
    // The 15000 ms timeouts stop a stalled handshake from hanging the test.
    cli.timeout = srv.timeout = 15000;

    // 3 << 20 = 3145728 bytes spans many TLS records. pattern_byte shifts by one every 65536
    // bytes, so a misplaced block shows up as a mismatch.
    constexpr uint32_t k_len = 3u << 20;
    log_capture cap(7);
    ssl_cli_session* ss = nullptr;
    int32_t srv_got = 0;
    // The thread only writes ss and srv_got, and the main thread reads them after join.
    std::thread server([&] {
        ss = ssl_srv_new(sconf.get(), &srv);
        if (!ss) return;
        char ping[4];
        srv_got = net_read(&srv, ping, sizeof ping);
        std::vector<uint8_t> data(k_len);
        for (uint32_t i = 0; i < k_len; ++i) data[i] = pattern_byte(i);
        net_write(&srv, data.data(), k_len);
    });
    // Only one cipher name is offered, so it decides the suite that both sides log below.
    ssl_cli_session* cs = ssl_cli_connect(cconf.get(), &cli, "AES_256_ECB", 0);
    EXPECT_NE(cs, nullptr);
    if (cs) {
        EXPECT_EQ(net_write(&cli, "ping", 4), 4);
        std::vector<uint8_t> got(k_len);
        EXPECT_EQ(net_read(&cli, got.data(), k_len), static_cast<int32_t>(k_len));
        uint64_t bad = 0;
        for (uint32_t i = 0; i < k_len; ++i) bad += got[i] != pattern_byte(i);
        EXPECT_EQ(bad, 0u);
    }
    server.join();
    EXPECT_EQ(srv_got, 4);
    ASSERT_NE(ss, nullptr);
    // Both sides log the suite: the only one the client offered.
    size_t both = 0;
    for (const auto& l : cap.lines()) both += l.text.find("Proto=[TLSv1.2] Cipher=[TLS-RSA-WITH-AES-256-CBC-SHA]") == 0;
    EXPECT_EQ(both, 2u) << cap.all();
    EXPECT_EQ(ssl_srv_free(ss), 0);
    // Freeing the server session clears srv.ssl, so the channel is closed later without a session.
    EXPECT_EQ(srv.ssl, nullptr);
    // The client sees the server's close-notify as the end of the data.
    if (cs) {
        uint8_t b[8];
        EXPECT_EQ(net_read(&cli, b, sizeof b), 0);
        EXPECT_EQ(ssl_cli_free(cs), 0);
    }
    net_close(&cli);
    net_close(&srv);
}

TEST(TlsServer, ConfigurationFailuresAreLogged) {
    TEST_REQUIRE(test_keys().ok, "openssl is missing");
    const std::string cert = test_keys().cert(), key = test_keys().key();
    const struct {
        std::string cert, key, log;
    } rows[] = {
        {"/nonexistent/c.pem", key, "mbedtls_x509_crt_parse_file /nonexistent/c.pem failed"},
        {cert, "/nonexistent/k.pem", "mbedtls_pk_parse_keyfile /nonexistent/k.pem failed"},
        {cert, cert, "mbedtls_pk_parse_keyfile " + cert + " failed"},  // a certificate is no key
    };
    for (const auto& r : rows) {
        log_capture cap;
        // Each bad path makes the call return null and log which parse failed, naming the path.
        EXPECT_EQ(sd_srv_ssl_conf_new(r.cert.c_str(), r.key.c_str()), nullptr);
        EXPECT_TRUE(cap.contains(r.log)) << cap.all();
    }
}

TEST(TlsServer, DebugCallbackAndSuiteDump) {
    log_capture cap(7);
    // The line number is zero-padded to four digits, so 42 is logged as 0042.
    my_debug(nullptr, 1, "ssl_tls.c", 42, "hello\n");
    EXPECT_TRUE(cap.contains("ssl_tls.c:0042: hello"));
    // The dump logs suite names in brackets. The test looks for the suite the client offered
    // above, under the tag "tag".
    mbedtls_ssl_ciphersuite_dump();
    bool seen = false;
    for (const auto& l : cap.lines())
        if (l.tag == "tag" && l.text.find("[TLS-RSA-WITH-AES-256-CBC-SHA]") != std::string::npos) seen = true;
    EXPECT_TRUE(seen);
}

}  // namespace
