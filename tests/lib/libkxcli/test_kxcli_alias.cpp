// Session aliases: "///name/path" names turned into real URLs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kxcli_fixture.h"
#include "libkxcli/kx_conf.h"
#include "libpal/network/url.h"
#include "libpal/string/str_codec.h"
#include "liblog/log2.h"
#include "support/log_capture.h"

namespace {

using kxcli_test::kxcli_fixture;

constexpr const char* k_sessions = R"([session/srv1]
prot=kxp
ip=10.0.0.5
port=6688
use_ssl=0

[session/v6proxy]
prot=kxp
ip=fe80__1
use_ssl=1
port=KXPS_DEF_PORT
proxy=corp&x=1

[session/defport]
prot=kxp
ip=host.lan
use_ssl=0
port=KXP_DEF_PORT

[session/wordport]
prot=kxp
ip=host.lan
use_ssl=0
port=KXPS_DEF_PORT

[session/sslport]
prot=kxp
ip=host.lan
use_ssl=1
port=7001

[session/pwdonly]
prot=kxp
ip=h
pwd=secret

[session/qproxy]
prot=kxp
ip=h
proxy=p

[session/cred]
prot=kxp
ip=good.host
port=1
user="u:x@evil.host"
pwd="p@evil.host:99/#?%2\x"

[session/local]
prot=loc

[session/lan]
prot=net

[session/noprot]
ip=1.2.3.4

[session/badprot]
prot=ftp

[session/noip]
prot=kxp
port=1

[session/slaship]
prot=kxp
ip=evil.host/x

[session/ampip]
prot=kxp
ip=&0
port=6688

[session/ampmid]
prot=kxp
ip=10..&0.1
port=6688
)";

class KxcliAlias : public kxcli_fixture {
protected:
    void SetUp() override {
        kxcli_fixture::SetUp();
        use_client(k_sessions);
    }
};

struct real_row {
    const char* in;
    const char* want;
};

TEST_F(KxcliAlias, ResolvesSessions) {
    log_capture quiet;
    const real_row rows[] = {
        {"///srv1/disk/a.img?pack=none", "kxp://10.0.0.5:6688/disk/a.img?pack=none"},
        {"///srv1", "kxp://10.0.0.5:6688"},
        {"///srv1/", "kxp://10.0.0.5:6688/"},
        // trimmed and "\" turned into "/" before the alias is seen
        {"  \\\\\\srv1\\disk\\b.img  ", "kxp://10.0.0.5:6688/disk/b.img"},
        // the session URL carries a query: the path goes before it, "/" even for no path
        {"///qproxy", "kxp://h/?proxy=p"},
        {"///qproxy/d/x?pack=none", "kxp://h/d/x?proxy=p&pack=none"},
        {"///v6proxy/x", "kxps://[fe80::1]/x?proxy=corp%26x%3D1"},
        {"///defport/x", "kxp://host.lan/x"},
        {"///wordport/x", "kxp://host.lan:KXPS_DEF_PORT/x"},
        {"///sslport/x", "kxps://host.lan:7001/x"},
        // a password without a user stays out of the URL
        {"///pwdonly/x", "kxp://h/x"},
        // a local session gives the bare path
        {"///local/tmp/a.img", "/tmp/a.img"},
        {"///local/tmp/a.img?sector_off=1", "/tmp/a.img?sector_off=1"},
        // no session name: the path itself
        {"////tmp/b.img", "/tmp/b.img"},
        // other names: only trimmed and "\" turned
        {"  C:\\dir\\a.img ", "  C:\\dir\\a.img "},  // a local name as it stands
        {"/data///x", "/data///x"},
        {"kxp://h/a///b?x=1", "kxp://h/a///b?x=1"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.in);
        char out[KX_URL_SIZE];
        ASSERT_EQ(url_conf_2_real(r.in, out), 0);
        EXPECT_STREQ(out, r.want);

        char inplace[KX_URL_SIZE];
        strcpy(inplace, r.in);
        ASSERT_EQ(url_conf_2_real_inplace(inplace), 0);
        EXPECT_STREQ(inplace, r.want);
    }
}

TEST_F(KxcliAlias, UnreadableSessionsFail) {
    const struct {
        const char* in;
        const char* log;
    } rows[] = {
        {"///missing/x", "conf_get_string [session/missing][prot] val=error_val!!! type fail\n"},
        {"///noprot/x", "conf_get_string [session/noprot][prot] val=error_val!!! type fail\n"},
        {"///badprot/x", "error prot [ftp]\n"},
        {"///noip/x", "conf_get_string [session/noip][prot] type fail\n"},
        // the network entry is no device: never the local "/x" of "net://lan/x"
        {"///lan/x", "session [lan] is the network entry: no device opens on it\n"},
        // an ip that would move the path into the host
        {"///slaship/x", "session [slaship] ip [evil.host/x] is not a host\n"},
        // an ip whose "&" ends the host: another host, the port lost
        {"///ampip/x", "session [ampip] ip [&0] is not a host\n"},
        {"///ampmid/x", "session [ampmid] ip [10..&0.1] is not a host\n"},
        // a local session without a path names nothing
        {"///local", "alias [///local] names no device\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.in);
        log_capture cap;
        char out[KX_URL_SIZE];
        strcpy(out, "stale");
        EXPECT_EQ(url_conf_2_real(r.in, out), -1);
        EXPECT_STREQ(out, "");
        EXPECT_TRUE(cap.contains(r.log)) << cap.all();
        for (const auto& l : cap.lines()) {
            EXPECT_EQ(l.level, static_cast<uint32_t>(LOG2_ERR)) << l.text;
            EXPECT_EQ(l.tag, "kxcli");
        }

        char inplace[KX_URL_SIZE];
        strcpy(inplace, r.in);
        EXPECT_EQ(url_conf_2_real_inplace(inplace), -1);
        EXPECT_STREQ(inplace, r.in);
    }
}

TEST_F(KxcliAlias, AMissingClientFileFailsOnlyAliases) {
    std::remove(client.c_str());
    log_capture cap;
    char out[KX_URL_SIZE];
    EXPECT_EQ(url_conf_2_real("/tmp/a.img", out), 0);
    EXPECT_STREQ(out, "/tmp/a.img");
    EXPECT_EQ(url_conf_2_real("///srv1/x", out), -1);
    EXPECT_STREQ(out, "");
    EXPECT_TRUE(cap.contains("conf_load " + client + " failed\n")) << cap.all();
    EXPECT_TRUE(cap.contains("url [srv1] get failed\n")) << cap.all();
}

// A result that does not fit the 8192-byte buffer is a failure, never an
// empty name reported as success.
TEST_F(KxcliAlias, TooLongResultsFail) {
    log_capture cap;
    char out[KX_URL_SIZE];
    const std::string long_path = "///srv1/" + std::string(KX_URL_SIZE - 20, 'p');  // fits as input, not with the host
    ASSERT_LT(long_path.size(), KX_URL_SIZE);
    strcpy(out, "stale");
    EXPECT_EQ(url_conf_2_real(long_path.c_str(), out), -1);
    EXPECT_STREQ(out, "");

    const std::string long_query = "///srv1/x?" + std::string(KX_URL_SIZE - 20, 'q');
    EXPECT_EQ(url_conf_2_real(long_query.c_str(), out), -1);
    EXPECT_STREQ(out, "");

    const std::string too_long_name = "/" + std::string(KX_URL_SIZE, 'n');
    EXPECT_EQ(url_conf_2_real(too_long_name.c_str(), out), -1);
    EXPECT_STREQ(out, "");

    // The largest plain name still fits.
    const std::string longest = "/" + std::string(KX_URL_SIZE - 2, 'n');
    EXPECT_EQ(url_conf_2_real(longest.c_str(), out), 0);
    EXPECT_EQ(std::string(out), longest);
}

// "@", ":", "/" and the rest in user and password are escaped: the URL
// names the session's host, and decoding gives the texts back.
TEST_F(KxcliAlias, CredentialsCannotMoveTheHost) {
    log_capture quiet;
    char out[KX_URL_SIZE];
    ASSERT_EQ(url_conf_2_real("///cred/disk/a.img", out), 0);
    EXPECT_STREQ(out, "kxp://u%3Ax%40evil.host:p%40evil.host%3A99%2F%23%3F%252%5Cx@good.host:1/disk/a.img");

    char buf[URL_SIZE];
    url_ctx u{};
    ASSERT_EQ(url_parser(&u, buf, out), 0);
    EXPECT_STREQ(u.host, "good.host");
    EXPECT_EQ(u.port, 1);
    EXPECT_STREQ(u.path, "/disk/a.img");
    char user[256], pwd[256];
    ASSERT_EQ(str_unescape_url_args(u.user, user, sizeof user), 0);
    ASSERT_EQ(str_unescape_url_args(u.passwd, pwd, sizeof pwd), 0);
    EXPECT_STREQ(user, "u:x@evil.host");
    EXPECT_STREQ(pwd, "p@evil.host:99/#?%2\\x");
}

TEST_F(KxcliAlias, SplitTable) {
    log_capture quiet;
    const struct {
        const char* url;
        int keep;
        const char* name;
        const char* path;
    } rows[] = {
        {"///srv1/disk/a", 1, "srv1", "/disk/a"},
        {"///srv1/disk/a", 0, "srv1", "disk/a"},
        {"///srv1", 1, "srv1", ""},
        {"///srv1", 0, "srv1", "/"},
        {"///srv1/", 1, "srv1", "/"},
        {"///srv1/", 0, "srv1", ""},
        {" \\\\\\s\\x?a=1 ", 1, "s", "/x?a=1"},
        {"/plain/x", 1, "", "/plain/x"},
        {" a///b ", 0, "", " a///b "},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.url) + " keep=" + std::to_string(r.keep));
        char name[KX_URL_SIZE], path[KX_URL_SIZE];
        ASSERT_EQ(url_conf_split(r.url, name, path, r.keep), 0);
        EXPECT_STREQ(name, r.name);
        EXPECT_STREQ(path, r.path);
    }
}

TEST_F(KxcliAlias, SessionUrls) {
    char out[KX_URL_SIZE];
    EXPECT_EQ(conf_client_get_url("srv1", out), 0);
    EXPECT_STREQ(out, "kxp://10.0.0.5:6688");
    EXPECT_EQ(conf_client_get_url("local", out), 0);
    EXPECT_STREQ(out, "loc://");
    EXPECT_EQ(conf_client_get_url("lan", out), 0);
    EXPECT_STREQ(out, "net://lan");
    strcpy(out, "stale");
    EXPECT_EQ(conf_client_get_url("", out), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(conf_client_get_url(nullptr, out), 0);
    EXPECT_STREQ(out, "");
    log_capture cap;
    EXPECT_EQ(conf_client_get_url("missing", out), -1);
    EXPECT_TRUE(cap.contains("url [missing] get failed\n"));
}

TEST(KxcliInfoUrl, RecordsToUrls) {
    log_capture quiet;
    auto kxp = [](const char* ip, const char* port, int ssl) {
        conf_client_info cc{};
        cc.kind = KX_SESSION_KXP;
        strcpy(cc.name, "s");
        strcpy(cc.ip, ip);
        strcpy(cc.port, port);
        cc.use_ssl = static_cast<uint8_t>(ssl);
        return cc;
    };
    const struct {
        conf_client_info cc;
        int rc;
        const char* want;
    } rows[] = {
        {kxp("fe80__1", "6688", 0), 0, "kxp://[fe80::1]:6688"},
        {kxp("h", "KXPS_DEF_PORT", 1), 0, "kxps://h"},
        {kxp("h", "KXP_DEF_PORT", 1), 0, "kxps://h:KXP_DEF_PORT"},
        // another use_ssl value: TLS, and the port is always written
        {kxp("h", "KXPS_DEF_PORT", 2), 0, "kxps://h:KXPS_DEF_PORT"},
        {kxp("h", "", 0), 0, "kxp://h"},
        // host and port texts that would end or split the authority
        {kxp("", "1", 0), -1, ""},
        {kxp("a@b", "1", 0), -1, ""},
        {kxp("a b", "1", 0), -1, ""},
        {kxp("h", "1/x", 0), -1, ""},
        {kxp("h", "1?x", 0), -1, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.cc.ip) + " " + r.cc.port);
        char out[KX_URL_SIZE] = "stale";
        EXPECT_EQ(conf_client_info_2_url(&r.cc, out, sizeof out), r.rc);
        EXPECT_STREQ(out, r.want);
    }

    // A result that does not fit the caller's size fails with an empty text.
    conf_client_info cc = kxp("host.example", "6688", 0);
    char small[10] = "stale";
    EXPECT_EQ(conf_client_info_2_url(&cc, small, sizeof small), -1);
    EXPECT_STREQ(small, "");

    // An unknown kind leaves the output alone.
    cc.kind = 7;
    char out[KX_URL_SIZE] = "untouched";
    EXPECT_EQ(conf_client_info_2_url(&cc, out, sizeof out), -1);
    EXPECT_STREQ(out, "untouched");
}

// The host of a session URL is the session's own: a host text holding a
// character at which the URL parser ends the host or the authority, or one
// that no host holds, is refused with the session and the text named; every
// accepted host parses back whole, with the session's port.
TEST(KxcliInfoUrl, SessionHostIsAlwaysItsOwn) {
    const char* refused[] = {
        "&0", "10..&0.1", "a&b", "h/x", "h?x", "h#x", "h\\x", "a@b", "[h]", "h]", "[fe80__1]",
        "h x", "h\tx", " h", "h ", "h\nx", "h\x7fx", "h\x01", "\"h\"", "'h'", "h%2f", "h%",
        "h+x", "h,x", "h;x", "h=x", "h*", "my_host", "fe80__1%", "fe80__1%e/x", "fe80__1%e&x",
        "fe80__1%e%f", "fe80__1]:9", "g::1", "",
    };
    for (const char* host : refused) {
        SCOPED_TRACE(std::string("[") + host + "]");
        conf_client_info cc{};
        cc.kind = KX_SESSION_KXP;
        strcpy(cc.name, "s");
        strcpy(cc.ip, host);
        strcpy(cc.port, "6688");
        log_capture cap;
        char out[KX_URL_SIZE] = "stale";
        EXPECT_EQ(conf_client_info_2_url(&cc, out, sizeof out), -1);
        EXPECT_STREQ(out, "");
        EXPECT_TRUE(cap.contains(std::string("session [s] ip [") + host + "] is not a host\n")) << cap.all();
    }

    const struct {
        const char* ip;
        const char* host;  // as the URL parser reads it back
    } accepted[] = {
        {"h", "h"},
        {"host.lan", "host.lan"},
        {"my-host.example.com", "my-host.example.com"},
        {"10.0.0.5", "10.0.0.5"},
        {"HOST9", "HOST9"},
        {"fe80__1", "fe80::1"},
        {"__1", "::1"},
        {"2001_db8__ff00_42_8329", "2001:db8::ff00:42:8329"},
        {"__ffff_192.0.2.1", "::ffff:192.0.2.1"},
        {"fe80__1%eth0", "fe80::1%eth0"},
        {"fe80::1", "fe80::1"},
    };
    for (const auto& r : accepted) {
        SCOPED_TRACE(r.ip);
        conf_client_info cc{};
        cc.kind = KX_SESSION_KXP;
        strcpy(cc.name, "s");
        strcpy(cc.ip, r.ip);
        strcpy(cc.port, "6688");
        char out[KX_URL_SIZE] = "stale";
        ASSERT_EQ(conf_client_info_2_url(&cc, out, sizeof out), 0);
        std::string url = std::string(out) + "/d/a.img?pack=none";
        url_ctx u;
        char buf[URL_SIZE];
        ASSERT_EQ(url_parser(&u, buf, url.c_str()), 0);
        EXPECT_STREQ(u.host, r.host) << out;
        EXPECT_EQ(u.port, 6688) << out;
        EXPECT_STREQ(u.path, "/d/a.img") << out;
        EXPECT_STREQ(u.user, "") << out;
    }
}

}  // namespace
