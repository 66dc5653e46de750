// Proxy settings: the choice of the proxy, the proxy file, and what reaches
// the logs.
#include <sys/stat.h>

#include "libkxcli/kx_conf.h"
#include "libpal/network/url.h"
#include "libpal/string/str_vector.h"
#include "net_rig.h"
#include "support/log_capture.h"

using namespace net_test;

namespace {

// "s3cret" as the proxy file stores it.
constexpr const char* k_secret_hex = "733363726574";

const std::string k_proxy_ini = std::string("[corp]\nproto=http\nip=10.0.0.5\nport=3128\nuser=alice\npwd=") +
                                k_secret_hex +
                                "\n"
                                "[sock]\nproto=socks5\nip=127.0.0.1\nport=1080\n"
                                "[noport]\nproto=socks4\nip=1.2.3.4\n"
                                "[noip]\nproto=socks4\nport=1080\n"
                                "[badpwd]\nproto=http\nip=1.2.3.4\nport=1\nuser=u\npwd=ABC\n"
                                "[longpwd]\nproto=http\nip=1.2.3.4\nport=1\nuser=u\npwd=" +
                                std::string(256, 'A') +
                                "\n"
                                "[badproto]\nproto=https\nip=1.2.3.4\nport=443\n"
                                "[bigport]\nproto=http\nip=1.2.3.4\nport=70000\n";

class ProxyConf : public ::testing::Test {
protected:
    proxy_env_guard env;
    temp_dir dir;
    std::string file = dir.file("kx_proxy.ini");
    void SetUp() override { write_file(file, k_proxy_ini); }
};

struct expect_row {
    const char* what;
    const char* url;
    const char* name;
    const char* http_proxy;  // nullptr: unset
    bool file_set;
    int rc;
    // rc 0: the record; else the error message (rc -1) or nothing (rc 1)
    uint32_t kind;
    const char* ip;
    uint32_t port;
    const char* user;
    const char* pwd;
    const char* msg;
};

}  // namespace

TEST_F(ProxyConf, ChoiceAndFailuresTable) {
    const std::string big_host(1100, 'h');
    const std::string long_url = "http://u:topsecret@" + big_host + ":80";
    const expect_row rows[] = {
        {"nothing applies", "", "", nullptr, true, 1, 0, "", 0, "", "", ""},
        {"absent texts", nullptr, nullptr, nullptr, true, 1, 0, "", 0, "", "", ""},
        {"url wins over name and env", "http://u:p@127.0.0.1:8080", "corp", "socks5://9.9.9.9:1", true, 0,
         CONF_PROXY_HTTP, "127.0.0.1", 8080, "u", "p", ""},
        {"name wins over env", "", "corp", "socks5://9.9.9.9:1", true, 0, CONF_PROXY_HTTP, "10.0.0.5", 3128, "alice",
         "s3cret", ""},
        {"env", "", "", "socks5://127.0.0.1:1080", true, 0, CONF_PROXY_SOCKS5, "127.0.0.1", 1080, "", "", ""},
        {"env without scheme is http", "", "", "127.0.0.1:3128", true, 0, CONF_PROXY_HTTP, "127.0.0.1", 3128, "", "",
         ""},
        {"empty env is no proxy", "", "", "", true, 1, 0, "", 0, "", "", ""},
        {"ipv6 proxy", "socks4://[::1]:1080", "", nullptr, true, 0, CONF_PROXY_SOCKS4, "::1", 1080, "", "", ""},
        {"no port", "http://127.0.0.1", "", nullptr, true, -1, 0, "", 0, "", "", "proxy port is empty"},
        {"https unsupported", "https://127.0.0.1:443", "", nullptr, true, -1, 0, "", 0, "", "",
         "proxy protocol [https] Unsupported\n"},
        {"no host", "socks5://:1080", "", nullptr, true, -1, 0, "", 0, "", "", "proxy ip is empty"},
        {"file variable unset", "", "corp", nullptr, false, -1, 0, "", 0, "", "", "%KX_ENV_PROXY_FILE% Is NULL"},
        {"missing name", "", "missing", nullptr, true, -1, 0, "", 0, "", "", "proxy name [missing] does not exist"},
        {"file name without port", "", "noport", nullptr, true, -1, 0, "", 0, "", "", "proxy port is empty"},
        {"file name without ip", "", "noip", nullptr, true, -1, 0, "", 0, "", "", "proxy ip is empty"},
        {"file proto unsupported", "", "badproto", nullptr, true, -1, 0, "", 0, "", "",
         "proxy protocol [https] Unsupported\n"},
        {"bad hex password, not shown", "", "badpwd", nullptr, true, -1, 0, "", 0, "", "",
         "proxy pwd [***] invalid"},
        {"over-long hex password reads as empty", "", "longpwd", nullptr, true, 0, CONF_PROXY_HTTP, "1.2.3.4", 1, "u",
         "", ""},
        {"port beyond 16 bits", "", "bigport", nullptr, true, -1, 0, "", 0, "", "", "proxy port [70000] invalid"},
        {"over-long host, password masked", long_url.c_str(), "", nullptr, true, -1, 0, "", 0, "", "", nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.http_proxy) setenv("http_proxy", r.http_proxy, 1);
        else unsetenv("http_proxy");
        if (r.file_set) setenv("KX_PROXY_FILE", file.c_str(), 1);
        else unsetenv("KX_PROXY_FILE");
        auto rec = std::make_unique<conf_proxy>();
        memset(rec.get(), 0x5a, sizeof *rec);
        const auto before = std::make_unique<conf_proxy>(*rec);
        auto err = new_err();
        log_capture cap;
        ASSERT_EQ(conf_proxy_get(r.url, r.name, rec.get(), err.get()), r.rc) << verr_msg(err.get());
        if (r.rc == 0) {
            EXPECT_EQ(rec->kind, r.kind);
            EXPECT_STREQ(rec->proto, conf_proxy_id_2_str(r.kind));
            EXPECT_STREQ(rec->ip, r.ip);
            EXPECT_EQ(rec->port, r.port);
            EXPECT_STREQ(rec->user, r.user);
            EXPECT_STREQ(rec->pwd, r.pwd);
        } else {
            EXPECT_EQ(memcmp(rec.get(), before.get(), sizeof *rec), 0) << "record untouched";
        }
        if (r.rc < 0) {
            if (r.msg) {
                EXPECT_STREQ(verr_msg(err.get()), r.msg);
            } else {
                const std::string m = verr_msg(err.get());
                EXPECT_EQ(m.rfind("proxy url [http://u:***@", 0), 0u) << m;
                EXPECT_EQ(m.find("topsecret"), std::string::npos) << m;
            }
        }
        EXPECT_EQ(cap.all().find("s3cret"), std::string::npos);
        EXPECT_EQ(cap.all().find(k_secret_hex), std::string::npos);
    }
}

TEST(ProxyBypass, NoProxyNamesTheHostsThatGoDirect) {
    const struct {
        const char* host;
        const char* list;
        bool direct;
    } rows[] = {
        {"example.com", "*", true},
        {"example.com", "example.com", true},
        {"EXAMPLE.com", "example.COM", true},
        {"a.b.example.com", "example.com", true},
        {"a.example.com", ".example.com", true},
        {"example.com", ".example.com", true},
        {"a.example.com", "*.example.com", true},
        {"badexample.com", "example.com", false},
        {"example.com.evil", "example.com", false},
        {"example.com.", "example.com", true},
        {"other.org", "example.com, other.org", true},
        {"other.org", "example.com other.org", true},
        {"other.org", "example.com,,  ,other.org", true},
        {"other.net", "example.com,other.org", false},
        {"10.1.2.3", "10.1.2.3", true},
        {"10.1.2.3", "10.1.2.4", false},
        {"10.1.2.3", "10.0.0.0/8", true},
        {"11.1.2.3", "10.0.0.0/8", false},
        {"10.1.2.3", "10.1.2.0/24", true},
        {"10.1.3.3", "10.1.2.0/23", true},
        {"10.1.4.3", "10.1.2.0/23", false},
        {"10.1.2.3", "0.0.0.0/0", true},
        {"10.1.2.3", "10.0.0.0/33", false},
        {"10.1.2.3", "10.0.0.0/", false},
        {"::1", "::1", true},
        {"[::1]", "::1", true},
        {"::1", "[::1]", true},
        {"fd00::5", "fd00::/8", true},
        {"fe80::5", "fd00::/8", false},
        {"10.1.2.3", "::/0", false},
        {"10.1.2.3", "example.com", false},
        {"10.1.2.3", ".3", false},
        {"example.com", "", false},
        {"", "*", false},
    };
    for (const auto& r : rows) EXPECT_EQ(conf_proxy_bypass(r.host, r.list), r.direct) << r.host << " / " << r.list;
    EXPECT_FALSE(conf_proxy_bypass(nullptr, "*"));
    EXPECT_FALSE(conf_proxy_bypass("a", nullptr));
}

TEST_F(ProxyConf, NoProxyLiftsOnlyTheEnvironmentsProxy) {
    setenv("KX_PROXY_FILE", file.c_str(), 1);
    setenv("http_proxy", "http://127.0.0.1:3128", 1);
    auto rec = std::make_unique<conf_proxy>();
    auto err = new_err();
    log_capture cap;
    setenv("no_proxy", "localhost,.internal", 1);
    EXPECT_EQ(conf_proxy_get("", "", rec.get(), err.get(), "db.internal"), 1);
    EXPECT_EQ(conf_proxy_get("", "", rec.get(), err.get(), "LOCALHOST"), 1);
    EXPECT_EQ(conf_proxy_get("", "", rec.get(), err.get(), "example.com"), 0);
    EXPECT_STREQ(rec->ip, "127.0.0.1");
    EXPECT_EQ(conf_proxy_get("", "", rec.get(), err.get()), 0) << "no host: the environment's proxy";
    // A proxy named for the device is used as asked.
    EXPECT_EQ(conf_proxy_get("socks5://10.9.9.9:1080", "", rec.get(), err.get(), "localhost"), 0);
    EXPECT_STREQ(rec->ip, "10.9.9.9");
    EXPECT_EQ(conf_proxy_get("", "sock", rec.get(), err.get(), "localhost"), 0);
    EXPECT_EQ(rec->port, 1080u);
    // NO_PROXY is read when no_proxy is unset or empty.
    setenv("no_proxy", "", 1);
    setenv("NO_PROXY", "*", 1);
    EXPECT_EQ(conf_proxy_get("", "", rec.get(), err.get(), "example.com"), 1);
    unsetenv("no_proxy");
    EXPECT_EQ(conf_proxy_get("", "", rec.get(), err.get(), "example.com"), 1);
    EXPECT_TRUE(cap.contains("no_proxy: example.com goes direct\n")) << cap.all();
}

TEST_F(ProxyConf, UseLinesNeverShowThePassword) {
    setenv("KX_PROXY_FILE", file.c_str(), 1);
    auto rec = std::make_unique<conf_proxy>();
    {
        log_capture cap;
        ASSERT_EQ(conf_proxy_get("", "corp", rec.get(), nullptr), 0);
        EXPECT_TRUE(cap.contains("use proxy=corp [http://alice:***@10.0.0.5:3128]\n")) << cap.all();
        EXPECT_EQ(cap.all().find("s3cret"), std::string::npos);
    }
    {
        log_capture cap;
        setenv("http_proxy", "http://bob:hunter2@127.0.0.1:3128", 1);
        ASSERT_EQ(conf_proxy_get("", "", rec.get(), nullptr), 0);
        EXPECT_STREQ(rec->pwd, "hunter2");
        EXPECT_TRUE(cap.contains("use http_proxy=http://bob:***@127.0.0.1:3128")) << cap.all();
        EXPECT_EQ(cap.all().find("hunter2"), std::string::npos);
    }
}

TEST_F(ProxyConf, LoadGivesTheUrlText) {
    auto rec = std::make_unique<conf_proxy>();
    char url[URL_SIZE];
    ASSERT_EQ(conf_proxy_load(file.c_str(), "corp", rec.get(), url, nullptr), 0);
    EXPECT_STREQ(url, "http://alice:s3cret@10.0.0.5:3128");
    ASSERT_EQ(conf_proxy_load(file.c_str(), "sock", rec.get(), url, nullptr), 0);
    EXPECT_STREQ(url, "socks5://127.0.0.1:1080");
    auto err = new_err();
    const std::string missing = dir.file("none.ini");
    EXPECT_EQ(conf_proxy_load(missing.c_str(), "corp", rec.get(), url, err.get()), -1);
    EXPECT_EQ(std::string(verr_msg(err.get())), "conf_load [" + missing + "] failed");
    EXPECT_EQ(err->code, -2);
}

TEST_F(ProxyConf, SaveAndLoadRoundTrip) {
    auto rec = std::make_unique<conf_proxy>();
    rec->kind = CONF_PROXY_SOCKS5;
    strcpy(rec->ip, "192.0.2.7");
    rec->port = 1080;
    strcpy(rec->user, "carol");
    strcpy(rec->pwd, "p\xc3\xa4ss:@/");
    const std::string f = dir.file("saved.ini");
    ASSERT_EQ(conf_proxy_save(f.c_str(), "edge", rec.get()), 0);
    const std::string text = read_file(f);
    EXPECT_NE(text.find("pwd=70C3A473733A402F"), std::string::npos) << text;
    EXPECT_NE(text.find("proto=socks5"), std::string::npos) << text;
    struct stat st{};
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << "the file holds a password";
    auto back = std::make_unique<conf_proxy>();
    ASSERT_EQ(conf_proxy_load(f.c_str(), "edge", back.get(), nullptr, nullptr), 0);
    EXPECT_EQ(back->kind, rec->kind);
    EXPECT_STREQ(back->ip, rec->ip);
    EXPECT_EQ(back->port, rec->port);
    EXPECT_STREQ(back->user, rec->user);
    EXPECT_STREQ(back->pwd, rec->pwd);

    // 127 bytes is the longest password the file can hold.
    memset(rec->pwd, 'x', 127);
    rec->pwd[127] = '\0';
    EXPECT_EQ(conf_proxy_save(f.c_str(), "edge", rec.get()), 0);
    ASSERT_EQ(conf_proxy_load(f.c_str(), "edge", back.get(), nullptr, nullptr), 0);
    EXPECT_STREQ(back->pwd, rec->pwd);
    rec->pwd[127] = 'x';
    rec->pwd[128] = '\0';
    log_capture cap;
    EXPECT_EQ(conf_proxy_save(f.c_str(), "edge", rec.get()), -1);
    EXPECT_TRUE(cap.contains("encode data failed\n"));
    // A kind outside the table is written as "unkown".
    rec->kind = 9;
    rec->pwd[0] = '\0';
    ASSERT_EQ(conf_proxy_save(f.c_str(), "odd", rec.get()), 0);
    EXPECT_NE(read_file(f).find("proto=unkown"), std::string::npos);
}

TEST_F(ProxyConf, ProtocolWords) {
    struct row {
        const char* word;
        int id;
    } rows[] = {{"http", 1}, {"socks4", 2}, {"socks5", 3}, {"HTTP", -1}, {"https", -1}, {"", -1}, {"socks", -1}};
    for (auto r : rows) {
        auto err = new_err();
        EXPECT_EQ(conf_proxy_2_id(r.word, err.get()), r.id) << r.word;
        if (r.id < 0) {
            EXPECT_EQ(err->code, -2);
            EXPECT_EQ(std::string(verr_msg(err.get())), std::string("proxy protocol [") + r.word + "] Unsupported\n");
        }
        EXPECT_EQ(conf_proxy_2_id(r.word, nullptr), r.id);
    }
    EXPECT_STREQ(conf_proxy_id_2_str(0), "unkown");
    EXPECT_STREQ(conf_proxy_id_2_str(2), "socks4");
    EXPECT_STREQ(conf_proxy_id_2_str(4), "unkown");
}

TEST_F(ProxyConf, ClientConfigurationFileByIndexAndRename) {
    // The client configuration names the proxy file of its directory.
    const char* old_dir = getenv("KX_ENV_CONF_DIR");
    const std::string saved_dir = old_dir ? old_dir : "";
    const char* old_cache = getenv("KX_CACHE");
    const std::string saved_cache = old_cache ? old_cache : "";
    setenv("KX_ENV_CONF_DIR", dir.path.c_str(), 1);
    ASSERT_EQ(kx_conf_set_path(dir.path.c_str()), 0);
    ASSERT_EQ(std::string(kx_conf_proxy_path()), file);

    str_vector* list = conf_proxy_list();
    ASSERT_NE(list, nullptr);
    ASSERT_GE(list->count, 2u);
    EXPECT_STREQ(list->items[0], "corp");
    EXPECT_STREQ(list->items[1], "sock");
    str_vector_free(list);

    char name[CONF_PROXY_NAME_SIZE];
    EXPECT_EQ(conf_proxy_name_by_idx(2, name), 0);
    EXPECT_STREQ(name, "sock");
    EXPECT_EQ(conf_proxy_name_by_idx(0, name), 0);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(conf_proxy_name_by_idx(1000, name), 0);
    EXPECT_STREQ(name, "");

    auto rec = std::make_unique<conf_proxy>();
    char url[URL_SIZE];
    ASSERT_EQ(conf_proxy_load_by_idx(1, rec.get(), url, nullptr), 0);
    EXPECT_STREQ(url, "http://alice:s3cret@10.0.0.5:3128");
    ASSERT_EQ(conf_proxy_load_name("sock", url, nullptr), 0);
    EXPECT_STREQ(url, "socks5://127.0.0.1:1080");

    // Rename keeps the place of the section and saves the new record.
    rec->port = 3129;
    ASSERT_EQ(conf_proxy_rename_save("corp", "office", rec.get()), 0);
    EXPECT_EQ(conf_proxy_name_by_idx(1, name), 0);
    EXPECT_STREQ(name, "office");
    ASSERT_EQ(conf_proxy_load_name("office", url, nullptr), 0);
    EXPECT_STREQ(url, "http://alice:s3cret@10.0.0.5:3129");
    // Renaming onto another proxy's name overwrites nothing.
    EXPECT_EQ(conf_proxy_rename_save("office", "sock", rec.get()), -1);
    ASSERT_EQ(conf_proxy_load_name("sock", url, nullptr), 0);
    EXPECT_STREQ(url, "socks5://127.0.0.1:1080");

    if (old_dir) setenv("KX_ENV_CONF_DIR", saved_dir.c_str(), 1);
    else unsetenv("KX_ENV_CONF_DIR");
    if (old_cache) setenv("KX_CACHE", saved_cache.c_str(), 1);
    else unsetenv("KX_CACHE");
}
