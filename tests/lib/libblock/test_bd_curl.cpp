// The "curl" driver: the names it takes, the URL it hands the library, its
// refusals, and reads from nginx over HTTP and HTTPS through the block layer.
#include <curl/curl.h>

#include "curl_test_util.h"
#include "img_test_util.h"
#include "libblock/url/bd_curl_priv.h"
#include "liblog/log2.h"
#include "libpal/network/url.h"
#include "support/log_capture.h"

namespace {

using namespace curl_test;
using img_test::same_bytes;

constexpr size_t k_size = (1u << 20) + 4099;

TEST(BdCurlUrl, TakesTheSixTransferSchemesInAnyCase) {
    bd_init2();
    const struct {
        const char* url;
        bool curl;
    } rows[] = {
        {"http://127.0.0.1/x", true},   {"HTTPS://h/x", true},  {"ftp://h/x", true},   {"FtPs://h/x", true},
        {"scp://h/x", true},            {"sftp://h/x", true},   {"gopher://h/x", false}, {"http:/h/x", false},
        {"/srv/http://x", false},       {"disk.img", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.url);
        EXPECT_EQ(bd_url_drv_type(r.url) == BD_DRV_CURL, r.curl);
    }
}

TEST(BdCurlUrl, TransferUrlHoldsNeitherLoginNorTheDevicesOptions) {
    const struct {
        const char* url;
        int32_t proto;
        const char* want;
    } rows[] = {
        {"http://u:p@h:8/a/b.bin?x=1&password=s&connect_timeout=6&read_timeout=15&write_timeout=8&y=2#f",
         CURL_PROTO_HTTP, "http://h:8/a/b.bin?x=1&y=2#f"},
        {"https://h/a?proxy_url=aGk&cookie=c&username=u&debug=1&ftpport=-&proxy=p&flags=rw&sector_size=512"
         "&sector_off=1&vol_idx=0",
         CURL_PROTO_HTTPS, "https://h/a"},
        // a password may hold "@": the last one before the path ends the login
        {"ftp://u:p@ss@h/f.bin?connect_timeout=6&x=1", CURL_PROTO_FTP, "ftp://h/f.bin"},
        {"ftps://h:990/dir/f.bin", CURL_PROTO_FTPS, "ftps://h:990/dir/f.bin"},
        // only whole keys are the device's; "@" after the host is no login
        {"http://[::1]:80/p@q?passwordx=1&a=b@c&flag", CURL_PROTO_HTTP, "http://[::1]:80/p@q?passwordx=1&a=b@c&flag"},
        {"http://h", CURL_PROTO_HTTP, "http://h"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.url);
        char out[URL_SIZE];
        ASSERT_EQ(curl_transfer_url(r.url, r.proto, out, sizeof out), 0);
        EXPECT_STREQ(out, r.want);
    }
}

class BdCurlOpen : public CurlFixture {};

TEST_F(BdCurlOpen, RefusedOpensLeaveNoDevice) {
    const std::string closed = "127.0.0.1:" + std::to_string(free_port());
    const struct {
        std::string url;
        uint32_t oflag;
        std::string msg;
    } rows[] = {
        {"http://" + closed + "/x", OS_PF_RDWR, "Only read-only operations are supported"},
        {"http://" + closed + "/x", OS_PF_WRONLY | OS_PF_CREATE, "Only read-only operations are supported"},
        // taken by the probe, then refused by the library at the first transfer
        {"sftp://" + closed + "/x", OS_PF_RDONLY, curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL)},
        {"scp://" + closed + "/x", OS_PF_RDONLY, curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL)},
        {"http://" + closed + "/x", OS_PF_RDONLY, curl_easy_strerror(CURLE_COULDNT_CONNECT)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.url + " oflag=" + std::to_string(r.oflag));
        dev_ptr dev(open(r.url, r.oflag));
        EXPECT_FALSE(dev);
        EXPECT_EQ(err.code, VERR_GENERAL_FAILURE);
        EXPECT_EQ(std::string(verr_msg(&err)), r.msg);
    }
}

class BdCurlNginx : public CurlFixture {
protected:
    void SetUp() override {
        CURL_TEST_NEED("nginx");
        CurlFixture::SetUp();
        data = img_test::disk_data(k_size, 41);
        write_file(srv.root() + "/data.bin", data);
        write_file(srv.root() + "/empty.bin", "");
        ASSERT_TRUE(srv.started()) << srv.error();
    }
    nginx_server srv;
    std::string data;
};

TEST_F(BdCurlNginx, ReadsTheServedFileByteForByte) {
    dev_ptr dev(open(srv.url("/data.bin")));
    ASSERT_TRUE(dev) << verr_msg(&err);
    EXPECT_EQ(bd_drv_type(dev.get()), BD_DRV_CURL);
    EXPECT_STREQ(bd_drv_name(dev.get()), "curl");
    EXPECT_EQ(bd_size(dev.get()), static_cast<int64_t>(k_size));
    bd_dev_info info = img_test::dev_info(dev.get());
    EXPECT_STREQ(info.bd_type, "curl");
    EXPECT_EQ(info.size, k_size);
    EXPECT_EQ(info.size_type, static_cast<uint32_t>(BLOCK_SIZE_FIXED));
    EXPECT_EQ(info.sector_size, 512u);

    // Pieces of an odd size from the current position, to the end.
    EXPECT_TRUE(same_bytes(img_test::read_all(dev.get(), 65537), data));
    EXPECT_EQ(bd_offset(dev.get()), static_cast<int64_t>(k_size));

    const int64_t size = static_cast<int64_t>(k_size);
    const struct {
        int64_t off, len, want;
    } rows[] = {
        {0, 1, 1}, {1, 511, 511}, {4097, 100003, 100003}, {size - 10, 4096, 10}, {size - 1, 1, 1},
        {size, 512, 0}, {size + 4096, 512, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.off);
        std::string got = pread(dev.get(), r.off, r.len);
        ASSERT_EQ(static_cast<int64_t>(got.size()), r.want);
        EXPECT_TRUE(same_bytes(got, data.substr(static_cast<size_t>(std::min(r.off, size)), got.size())));
    }
    ASSERT_EQ(bd_seek(dev.get(), 777), 0);
    std::string buf(333, '\0');
    ASSERT_EQ(bd_read(dev.get(), buf.data(), 333), 333);
    EXPECT_TRUE(same_bytes(buf, data.substr(777, 333)));
    EXPECT_EQ(bd_offset(dev.get()), 777 + 333);
}

// A server with a certificate of its own making: an "https://" URL, and an
// "http://" one that a server sends on there, are read alike, without
// verifying it.
TEST_F(BdCurlNginx, HttpsFromAServerWithASelfSignedCertificate) {
    nginx_server tls(true);
    ASSERT_TRUE(tls.started()) << tls.error();
    write_file(tls.root() + "/data.bin", data);
    nginx_server moved(false, "    location = /moved.bin { return 302 " + tls.url("/data.bin") + "; }\n");
    ASSERT_TRUE(moved.started()) << moved.error();
    for (const std::string& url : {tls.url("/data.bin"), moved.url("/moved.bin")}) {
        SCOPED_TRACE(url);
        dev_ptr dev(open(url));
        ASSERT_TRUE(dev) << verr_msg(&err);
        EXPECT_EQ(bd_size(dev.get()), static_cast<int64_t>(k_size));
        EXPECT_TRUE(same_bytes(img_test::read_all(dev.get(), 300000), data));
        EXPECT_TRUE(same_bytes(pread(dev.get(), static_cast<int64_t>(k_size) - 5, 64), data.substr(k_size - 5)));
    }
    // Each read of the "http://" URL was sent on with its range.
    const std::string tail = "\"bytes=" + std::to_string(k_size - 5) + "-" + std::to_string(k_size - 1) + "\"";
    EXPECT_NE(moved.access_log().find(tail + " \"GET /moved.bin "), std::string::npos) << moved.access_log();
    const std::string served = tls.access_log(), line = "206 5 " + tail;
    EXPECT_NE(served.find(line), served.rfind(line)) << "one read of the end for each URL:\n" << served;
}

TEST_F(BdCurlNginx, MissingAndEmptyResourcesFailTheOpen) {
    const struct {
        const char* path;
        std::string msg;
    } rows[] = {
        {"/nosuch.bin", std::string(curl_easy_strerror(CURLE_HTTP_RETURNED_ERROR)) + " (HTTP status 404)"},
        {"/empty.bin", "Unknown file size or zero-length file"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        dev_ptr dev(open(srv.url(r.path)));
        EXPECT_FALSE(dev);
        EXPECT_EQ(err.code, VERR_GENERAL_FAILURE);
        EXPECT_EQ(std::string(verr_msg(&err)), r.msg);
    }
}

TEST_F(BdCurlNginx, SectorOffsetMovesTheWindow) {
    dev_ptr dev(open(srv.url("/data.bin?sector_off=8")));
    ASSERT_TRUE(dev) << verr_msg(&err);
    EXPECT_EQ(bd_size(dev.get()), static_cast<int64_t>(k_size) - 4096);
    EXPECT_TRUE(same_bytes(pread(dev.get(), 0, 100), data.substr(4096, 100)));
    ASSERT_EQ(bd_seek(dev.get(), 0), 0);
    EXPECT_TRUE(same_bytes(img_test::read_all(dev.get(), 1 << 20), data.substr(4096)));
}

TEST_F(BdCurlNginx, WritesAndUnknownControlCodesAreRefused) {
    dev_ptr dev(open(srv.url("/data.bin")));
    ASSERT_TRUE(dev) << verr_msg(&err);
    EXPECT_EQ(bd_get_pack_type(dev.get()), 0);
    EXPECT_EQ(bd_pwrite(dev.get(), "x", 1, 0), -1);
    EXPECT_EQ(bd_errno(dev.get()), VERR_NOT_SUPPORTED);
    EXPECT_STREQ(bd_errmsg(dev.get()), "Not supported.");
    for (int32_t code : {BLOCK_SYNC, BLOCK_TRUNCATE, BLOCK_FINISH, BLOCK_GET_PACK_PARAM, BLOCK_SET_PACK_PARAM}) {
        SCOPED_TRACE(code);
        int64_t arg[16] = {};
        EXPECT_EQ(bd_ioctl(dev.get(), code, arg, sizeof arg), -1);
        EXPECT_EQ(bd_errno(dev.get()), VERR_NOT_SUPPORTED);
    }
    bd_vol vol{};
    ASSERT_EQ(bd_get_vol(dev.get(), &vol), 0);
    EXPECT_EQ(vol.vol_start, 0u);
    EXPECT_EQ(vol.vol_size, k_size);
}

// The login, the cookie and the resource's own query reach the server; the
// device's options and secrets stay out of the request and out of the log,
// also when the library's trace is asked for.
TEST_F(CurlFixture, LoginCookieAndQueryReachTheServerAsOptions) {
    const std::string body = img_test::disk_data(5000, 3);
    scripted_http srv(
        [&](scripted_http&, int fd, const seen_request& req) { scripted_http::answer_range(fd, req, body); });
    ASSERT_TRUE(srv.started());
    log_capture cap(LOG2_VERB);
    const std::string url = "http://alice:p%40ss@127.0.0.1:" + std::to_string(srv.port()) +
                            "/data.bin?x=1&password=qs%26cret&cookie=sid%3DZq9k&debug=1&y=2";
    dev_ptr dev(open(url));
    ASSERT_TRUE(dev) << verr_msg(&err);
    EXPECT_TRUE(same_bytes(pread(dev.get(), 5, 10), body.substr(5, 10)));

    std::vector<seen_request> reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    const std::string auth = "Authorization: Basic " + base64("alice:qs&cret");  // the query's password wins
    for (const auto& r : reqs) {
        SCOPED_TRACE(r.head);
        EXPECT_EQ(r.head.rfind("GET /data.bin?x=1&y=2 HTTP/1.1\r\n", 0), 0u);
        EXPECT_NE(r.head.find(auth + "\r\n"), std::string::npos);
        EXPECT_NE(r.head.find("Cookie: sid=Zq9k\r\n"), std::string::npos);
    }
    EXPECT_EQ(reqs[0].range_start, -1);
    EXPECT_EQ(reqs[1].range_start, 5);
    EXPECT_EQ(reqs[1].range_end, 14);

    const std::string log = cap.all();
    EXPECT_TRUE(cap.contains("Authorization: ***")) << "the trace was asked for";
    const std::vector<std::string> secrets = {"qs%26cret", "qs&cret", "p%40ss", "p@ss", "Zq9k", auth.substr(21)};
    for (const std::string& secret : secrets)
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log:\n" << log;
}

}  // namespace
