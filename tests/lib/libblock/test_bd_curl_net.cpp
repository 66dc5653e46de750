// The "curl" driver through proxies (tinyproxy, microsocks) and from FTP
// and FTPS servers (vsftpd).
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "curl_test_util.h"
#include "img_test_util.h"

namespace {

using namespace curl_test;
using img_test::same_bytes;

constexpr size_t k_size = 3 * 65536 + 1001;

class BdCurlProxy : public CurlFixture {
protected:
    void SetUp() override {
        CURL_TEST_NEED("nginx");
        CurlFixture::SetUp();
        data = img_test::disk_data(k_size, 77);
        ASSERT_TRUE(plain.started()) << plain.error();
        ASSERT_TRUE(tls.started()) << tls.error();
        write_file(plain.root() + "/data.bin", data);
        write_file(tls.root() + "/data.bin", data);
    }
    std::string data;
    nginx_server plain;
    nginx_server tls{true};
};

TEST_F(BdCurlProxy, HttpProxyCarriesPlainAndTunnelledTransfers) {
    CURL_TEST_NEED("tinyproxy");
    proxy_server proxy = proxy_server::tinyproxy();
    ASSERT_TRUE(proxy.started()) << proxy.error();
    const std::string via = "proxy_url=" + proxy_param("http://127.0.0.1:" + std::to_string(proxy.port()));
    const struct {
        std::string url;
        std::string logged;  // what the proxy notes about the request
    } rows[] = {
        {plain.url("/data.bin?") + via, "GET " + plain.url("/data.bin")},
        {tls.url("/data.bin?") + via, "CONNECT 127.0.0.1:" + std::to_string(tls.port())},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.url);
        dev_ptr dev(open(r.url));
        ASSERT_TRUE(dev) << verr_msg(&err);
        EXPECT_EQ(bd_size(dev.get()), static_cast<int64_t>(k_size));
        EXPECT_TRUE(same_bytes(img_test::read_all(dev.get(), 65536 + 7), data));
        EXPECT_NE(proxy.log().find(r.logged), std::string::npos) << proxy.log();
    }
}

TEST_F(BdCurlProxy, Socks5ProxyWithLogin) {
    CURL_TEST_NEED("microsocks");
    proxy_server proxy = proxy_server::socks5("kx", "s0cks");
    ASSERT_TRUE(proxy.started()) << proxy.error();
    const std::string at = "@127.0.0.1:" + std::to_string(proxy.port());
    for (const std::string& url : {plain.url("/data.bin"), tls.url("/data.bin")}) {
        SCOPED_TRACE(url);
        dev_ptr dev(open(url + "?proxy_url=" + proxy_param("socks5://kx:s0cks" + at)));
        ASSERT_TRUE(dev) << verr_msg(&err);
        EXPECT_TRUE(same_bytes(img_test::read_all(dev.get(), 100000), data));
        // Only the proxy could have carried it: a wrong password is refused.
        dev_ptr refused(open(url + "?proxy_url=" + proxy_param("socks5://kx:wrong" + at)));
        EXPECT_FALSE(refused);
        EXPECT_EQ(err.code, VERR_GENERAL_FAILURE);
    }
}

TEST_F(BdCurlProxy, UnusableProxySettingsFailTheOpen) {
    const struct {
        std::string query;
        std::string msg;
    } rows[] = {
        {"proxy_url=not*base64", "proxy_url invalid"},
        {"proxy_url=" + proxy_param("gopher://127.0.0.1:1"), "proxy protocol [gopher] Unsupported\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.query);
        dev_ptr dev(open(plain.url("/data.bin?") + r.query));
        EXPECT_FALSE(dev);
        EXPECT_EQ(std::string(verr_msg(&err)), r.msg);
    }
}

// vsftpd changes its user and root directory: it runs only as root.
class BdCurlFtp : public CurlFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        CURL_TEST_NEED("vsftpd");
        TEST_REQUIRE_AVAILABLE(geteuid() == 0, "vsftpd needs root");
        CurlFixture::SetUp();
        srv = std::make_unique<ftp_server>(GetParam());
        ASSERT_TRUE(srv->started()) << srv->error();
        data = img_test::disk_data(k_size, 13);
        write_file(srv->root() + "/data.bin", data);
    }
    std::unique_ptr<ftp_server> srv;
    std::string data;
};

TEST_P(BdCurlFtp, ReadsTheServedFileByteForByte) {
    // The query is the device's: it never becomes part of the file name.
    dev_ptr dev(open(srv->url("/data.bin?x=1")));
    ASSERT_TRUE(dev) << verr_msg(&err);
    EXPECT_EQ(bd_size(dev.get()), static_cast<int64_t>(k_size));
    EXPECT_TRUE(same_bytes(img_test::read_all(dev.get(), 65536 + 3), data));
    const int64_t size = static_cast<int64_t>(k_size);
    const struct {
        int64_t off, len, want;
    } rows[] = {{1, 4095, 4095}, {65535, 3, 3}, {size - 7, 4096, 7}, {size, 512, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.off);
        std::string got = pread(dev.get(), r.off, r.len);
        ASSERT_EQ(static_cast<int64_t>(got.size()), r.want);
        EXPECT_TRUE(same_bytes(got, data.substr(static_cast<size_t>(std::min(r.off, size)), got.size())));
    }
}

// The open and the reads that follow each other share one session: one
// login, under TLS too.
TEST_P(BdCurlFtp, OneLoginForTheOpenAndTheReads) {
    {
        dev_ptr dev(open(srv->url("/data.bin")));
        ASSERT_TRUE(dev) << verr_msg(&err);
        EXPECT_TRUE(same_bytes(img_test::read_all(dev.get(), 4096 + 5), data));
    }
    EXPECT_EQ(srv->logins(), 1u) << srv->log();
}

// A file replaced on the server (mv of a new file over it) after the open:
// the download that runs goes on with the file it began with; a new one
// (here for a read elsewhere) finds another size or modification time and
// the read fails, instead of returning bytes of the new file.
TEST_P(BdCurlFtp, ReplacedFileFailsTheNextDownload) {
    const std::string path = srv->root() + "/data.bin";
    const time_t t0 = 1700000000;
    const struct {
        const char* what;
        size_t size;
        time_t mtime;
        std::string msg;
    } rows[] = {
        {"same size, newer", k_size, t0 + 3600,
         "the source changed since the open: modification time [2023-11-14 23:13:20 UTC], at the open "
         "[2023-11-14 22:13:20 UTC]"},
        {"longer, same time", k_size + 10, t0,
         "the source changed since the open: size [" + std::to_string(k_size + 10) + "], at the open [" +
             std::to_string(k_size) + "]"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        write_file(path, data);
        const timespec t[2] = {{t0, 0}, {t0, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
        dev_ptr dev(open(srv->url("/data.bin")));
        ASSERT_TRUE(dev) << verr_msg(&err);
        EXPECT_TRUE(same_bytes(pread(dev.get(), 0, 4096), data.substr(0, 4096)));

        const std::string other = img_test::disk_data(r.size, 99);
        write_file(path + ".new", other);
        const timespec tn[2] = {{r.mtime, 0}, {r.mtime, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (path + ".new").c_str(), tn, 0), 0);
        ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);

        EXPECT_TRUE(same_bytes(pread(dev.get(), 4096, 4096), data.substr(4096, 4096)));
        std::string buf(4096, '\0');
        EXPECT_EQ(bd_pread(dev.get(), buf.data(), 4096, 100), -1);
        EXPECT_EQ(bd_errno(dev.get()), -258);
        EXPECT_EQ(std::string(bd_errmsg(dev.get())), r.msg);
    }
}

// A file rewritten in place (the same size, another modification time)
// while one download delivers it: the bytes the server has sent are old, the
// rest new, under the same name. A download read to the end of the file
// looks at it there, and that last read fails; a device closed while its
// download runs looks at it in its close, and the close fails. A file left
// alone passes both.
TEST_P(BdCurlFtp, FileRewrittenDuringADownloadFailsAtItsEnd) {
    const std::string path = srv->root() + "/big.bin";
    const std::string old_data = img_test::disk_data(16u << 20, 21);
    const std::string new_data = img_test::disk_data(16u << 20, 22);
    const time_t t0 = 1700000000;
    const std::string changed =
        "the source changed since the open: modification time [2023-11-14 23:13:20 UTC], at the open "
        "[2023-11-14 22:13:20 UTC]";
    const struct {
        const char* what;
        bool rewrite;
        bool to_the_end;  // else two blocks, then the close
    } rows[] = {
        {"rewritten, read to the end", true, true},
        {"rewritten, closed during the download", true, false},
        {"left alone, read to the end", false, true},
        {"left alone, closed during the download", false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        write_file(path, old_data);
        const timespec t[2] = {{t0, 0}, {t0, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
        dev_ptr dev(open(srv->url("/big.bin")));
        ASSERT_TRUE(dev) << verr_msg(&err);
        ASSERT_TRUE(same_bytes(pread(dev.get(), 0, 65536), old_data.substr(0, 65536)));
        if (r.rewrite) {
            // In place: the server's descriptor reads the new bytes from
            // where it is, never an end of file.
            const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(pwrite(fd, new_data.data(), new_data.size(), 0), static_cast<ssize_t>(new_data.size()));
            close(fd);
            const timespec tn[2] = {{t0 + 3600, 0}, {t0 + 3600, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), tn, 0), 0);
        }
        std::string buf(1u << 20, '\0');
        if (!r.to_the_end) {
            EXPECT_EQ(bd_pread(dev.get(), buf.data(), 65536, 65536), 65536) << bd_errmsg(dev.get());
            char why[VERR_MSG_SIZE] = "";
            bd_dev* d = dev.d;
            dev.d = nullptr;
            EXPECT_EQ(bd_close_errtext(d, why), r.rewrite ? -1 : 0);
            EXPECT_EQ(std::string(why), r.rewrite ? changed : "");
            continue;
        }
        int64_t off = 65536, n = 0;
        while ((n = bd_pread(dev.get(), buf.data(), static_cast<int64_t>(buf.size()), off)) > 0) off += n;
        if (!r.rewrite) {
            EXPECT_EQ(n, 0) << bd_errmsg(dev.get());
            EXPECT_EQ(off, static_cast<int64_t>(old_data.size()));
            continue;
        }
        // The read that reaches the end fails: its bytes are never handed out.
        const int64_t size = static_cast<int64_t>(old_data.size());
        EXPECT_EQ(n, -1);
        EXPECT_LT(off, size);
        EXPECT_GE(off + static_cast<int64_t>(buf.size()), size);
        EXPECT_EQ(bd_errno(dev.get()), -258);
        EXPECT_EQ(std::string(bd_errmsg(dev.get())), changed);
    }
}

// "ftps://" is TLS from the first byte: a server that starts in plain text
// and offers TLS only on request (AUTH TLS) fails the open.
class BdCurlFtpsExplicit : public CurlFixture {};

TEST_F(BdCurlFtpsExplicit, FtpsUrlOnAServerWithExplicitTlsFailsTheOpen) {
    CURL_TEST_NEED("vsftpd");
    if (geteuid() != 0) GTEST_SKIP() << "vsftpd needs root";
    ftp_server srv(true, false);
    ASSERT_TRUE(srv.started()) << srv.error();
    write_file(srv.root() + "/data.bin", img_test::disk_data(4096, 5));
    dev_ptr dev(open(srv.url("/data.bin")));
    EXPECT_FALSE(dev);
    EXPECT_EQ(std::string(verr_msg(&err)), curl_easy_strerror(CURLE_SSL_CONNECT_ERROR));
}

// A download whose server stops sending: a read that needs more than the
// connection holds ends at the read time-out, or at once when the caller
// has asked to stop.
TEST_P(BdCurlFtp, ReadFromAFrozenServerEndsAtTheTimeOutOrTheStop) {
    const std::string big = img_test::disk_data(48u << 20, 8);
    write_file(srv->root() + "/big.bin", big);
    const struct {
        const char* what;
        const char* query;
        bool stop;
        CURLcode rc;
    } rows[] = {
        {"read time-out", "?read_timeout=3", false, CURLE_OPERATION_TIMEDOUT},
        {"stop request", "?read_timeout=600", true, CURLE_ABORTED_BY_CALLBACK},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        stop_flag stop{};
        // The time-out covers the open's login and size check too, which a
        // loaded machine may take longer than that for: only the read after
        // the freeze is the case here, so the open is tried again.
        bd_dev* opened = nullptr;
        for (int attempt = 0; attempt < 5 && !opened; ++attempt)
            opened = open(srv->url("/big.bin") + r.query, OS_PF_RDONLY, &stop);
        dev_ptr dev(opened);
        ASSERT_TRUE(dev) << verr_msg(&err);
        EXPECT_TRUE(same_bytes(pread(dev.get(), 0, 65536), big.substr(0, 65536)));
        srv->freeze_sessions(true);
        if (r.stop) stop.stop.store(1);
        // More than the socket buffers can hold once the server is frozen.
        std::string buf(40u << 20, '\0');
        EXPECT_EQ(bd_pread(dev.get(), buf.data(), static_cast<int64_t>(buf.size()), 65536), -1);
        EXPECT_STREQ(bd_errmsg(dev.get()), curl_easy_strerror(r.rc));
        srv->freeze_sessions(false);
    }
}

TEST_P(BdCurlFtp, MissingFileFailsTheOpen) {
    dev_ptr dev(open(srv->url("/nosuch.bin")));
    EXPECT_FALSE(dev);
    EXPECT_EQ(err.code, VERR_GENERAL_FAILURE);
    EXPECT_EQ(std::string(verr_msg(&err)), curl_easy_strerror(CURLE_REMOTE_FILE_NOT_FOUND));
}

INSTANTIATE_TEST_SUITE_P(Plain, BdCurlFtp, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(Tls, BdCurlFtp, ::testing::Values(true));

}  // namespace
