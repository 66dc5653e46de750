#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/network/url.h"
#include "libpal/string/str_codec.h"
#include "support/log_capture.h"

namespace {

// A URL text in its 8192-byte buffer, the bytes after the text filled with a
// pattern so that a change anywhere in the buffer shows.
struct url_buf {
    char b[URL_SIZE];
    explicit url_buf(const std::string& text) {
        for (size_t i = 0; i < sizeof b; ++i) b[i] = static_cast<char>('A' + i % 23);
        memcpy(b, text.c_str(), text.size() + 1);
    }
    bool same_as(const url_buf& o) const { return memcmp(b, o.b, sizeof b) == 0; }
};

TEST(UrlEdit, SetQueryTable) {
    const struct {
        const char* url;
        const char* key;
        const char* val;
        int escape;
        int mode;
        const char* want;
    } rows[] = {
        {"a.img?flags=1", "flags", "2", 1, set_not_exist, "a.img?flags=1"},
        {"a.img?flags=1", "flags", "2", 1, set_always, "a.img?flags=2"},
        {"a.img?flags=1", "flags", "", 1, del_exist, "a.img"},
        {"x?a=1&a=1&b=2", "c", "3", 1, set_always, "x?a=1&b=2&c=3"},
        // no query, an empty query
        {"x", "a", "1", 1, set_always, "x?a=1"},
        {"x", "a", "1", 1, set_not_exist, "x?a=1"},
        {"x", "a", "1", 1, set_exist, "x"},
        {"x", "a", "", 1, del_exist, "x"},
        {"x?", "a", "1", 1, set_exist, "x"},
        {"x?", "a", "", 1, del_exist, "x"},
        {"x?", "a", "1", 1, set_always, "x?a=1"},
        // every field of the key gets the new value (once)
        {"x?a=1&b=2&a=3", "a", "9", 1, set_always, "x?a=9&b=2"},
        {"x?a=1&b=2", "a", "9", 1, set_exist, "x?a=9&b=2"},
        {"x?a=1&b=2", "c", "9", 1, set_exist, "x?a=1&b=2"},
        {"x?a=1&b=2&a=3", "a", "9", 1, set_not_exist, "x?a=1&b=2&a=3"},
        {"x?a=1&b=2&a=3", "a", "", 1, del_exist, "x?b=2"},
        {"x?b=2&a=1", "a", "", 1, del_exist, "x?b=2"},
        {"x?b=2", "a", "", 1, del_exist, "x?b=2"},
        // matching is by "key=" at the start of a field, with regard to case
        {"x?ab=1", "a", "2", 1, set_always, "x?ab=1&a=2"},
        {"x?A=1", "a", "2", 1, set_always, "x?A=1&a=2"},
        {"x?ro&a=1", "a", "2", 1, set_always, "x?ro&a=2"},
        {"x?ro", "a", "2", 1, set_always, "x?ro&a=2"},
        {"x?&a=1", "b", "2", 1, set_always, "x?&a=1&b=2"},
        {"x?a=1&&&b=2", "c", "3", 1, set_always, "x?a=1&&&b=2&c=3"},
        // escaping
        {"x", "k", "a=b&c d", 1, set_always, "x?k=a%3Db%26c%20d"},
        {"x", "k", "%41+", 1, set_always, "x?k=%2541%2B"},
        {"x", "k", "a/b=c", 0, set_always, "x?k=a/b=c"},
        {"kxp://h/p?read_timeout=3", "connect_timeout", "6", 1, set_not_exist,
         "kxp://h/p?read_timeout=3&connect_timeout=6"},
    };
    for (const auto& r : rows) {
        url_buf u(r.url);
        EXPECT_EQ(url_set_query(u.b, r.key, r.val, r.escape, r.mode), 0) << r.url << " " << r.key;
        EXPECT_STREQ(u.b, r.want) << r.url << " " << r.key << " mode " << r.mode;
    }
}

TEST(UrlEdit, ErrorsLeaveTheUrlAndLogOneLine) {
    const std::string ban = STR_URL_KEY_BAN_SET;
    const struct {
        const char* key;
        const char* val;
        int escape;
        int mode;
        std::string line;
    } rows[] = {
        {"a=b", "1", 1, set_always,
         "url=[x?a=1] key=[a=b] val=[1] escape=[1] mode=[set_always] error: key cannot contain [" + ban + "]\n"},
        {"", "1", 1, set_exist, "url=[x?a=1] key=[] val=[1] escape=[1] mode=[set_exist] error: key cannot be empty\n"},
        {nullptr, "1", 1, set_always,
         "url=[x?a=1] key=[] val=[1] escape=[1] mode=[set_always] error: key or val cannot be null\n"},
        {"a", nullptr, 1, set_always,
         "url=[x?a=1] key=[a] val=[] escape=[1] mode=[set_always] error: key or val cannot be null\n"},
        {"a", "", 1, set_not_exist,
         "url=[x?a=1] key=[a] val=[] escape=[1] mode=[set_not_exist] error: val cannot be empty\n"},
        {"a", "x&y", 0, set_always,
         "url=[x?a=1] key=[a] val=[x&y] escape=[0] mode=[set_always] error: escape_val cannot contain [&]\n"},
        {"a", "1", 1, 9, "url=[x?a=1] key=[a] val=[1] escape=[1] mode=[unkown(9)] error: unknown mode\n"},
    };
    for (const char* bad : {"a;", "/a", "a\\", "\"", "'", "a?", "a:b", "@", "#", "a b", "a&b"}) {
        url_buf u("x?a=1");
        const url_buf before = u;
        log_capture cap;
        EXPECT_EQ(url_set_query(u.b, bad, "1", 1, set_always), -1) << bad;
        EXPECT_TRUE(u.same_as(before)) << bad;
        EXPECT_TRUE(cap.contains("error: key cannot contain [")) << bad;
    }
    for (const auto& r : rows) {
        url_buf u("x?a=1");
        const url_buf before = u;
        log_capture cap;
        EXPECT_EQ(url_set_query(u.b, r.key, r.val, r.escape, r.mode), -1) << r.line;
        EXPECT_TRUE(u.same_as(before)) << r.line;
        auto lines = cap.lines();
        ASSERT_EQ(lines.size(), 1u) << r.line;
        EXPECT_EQ(lines[0].level, static_cast<uint32_t>(LOG2_ERR));
        EXPECT_EQ(lines[0].tag, "pal");
        EXPECT_EQ(lines[0].text, r.line);
    }
}

TEST(UrlEdit, Wrappers) {
    url_buf u("/dev/sda");
    EXPECT_EQ(url_set_query_int(u.b, "sector_size", 4096), 0);
    EXPECT_EQ(url_set_query_int64(u.b, "fsize", -5000000000LL), 0);
    EXPECT_EQ(url_set_query_int_mode(u.b, "sector_size", 512, set_not_exist), 0);
    EXPECT_EQ(url_set_query_int64_mode(u.b, "sector_off", 63, set_exist), 0);
    EXPECT_EQ(url_set_query_str(u.b, "name", "a b"), 0);
    EXPECT_EQ(url_set_query_raw(u.b, "raw", "a%20b"), 0);
    EXPECT_EQ(url_set_query_str_mode(u.b, "name", "c", set_exist), 0);
    EXPECT_STREQ(u.b, "/dev/sda?sector_size=4096&fsize=-5000000000&name=c&raw=a%20b");
    EXPECT_EQ(url_query_get_int64(u.b, "fsize", 0), -5000000000LL);

    EXPECT_EQ(url_set_query_kv(u.b, "k=v w=ignored"), 0);
    EXPECT_EQ(url_set_query_kv_raw(u.b, "r2=%41"), 0);
    EXPECT_STREQ(u.b, "/dev/sda?sector_size=4096&fsize=-5000000000&name=c&raw=a%20b&k=v%20w&r2=%41");
    {
        log_capture cap;
        EXPECT_EQ(url_set_query_kv(u.b, "novalue"), -1);
        EXPECT_TRUE(cap.contains("str_get_key_and_val [novalue] failed"));
    }
    EXPECT_EQ(url_del_query(u.b, "raw"), 0);
    EXPECT_EQ(url_del_query(u.b, "sector_size"), 0);
    EXPECT_EQ(url_del_query(u.b, "absent"), 0);
    EXPECT_STREQ(u.b, "/dev/sda?fsize=-5000000000&name=c&k=v%20w&r2=%41");
}

TEST(UrlEdit, AddRawAndPath) {
    url_buf u("kxp://h");
    EXPECT_EQ(url_add_query_raw(u.b, "a=%41"), 0);
    EXPECT_EQ(url_add_query_raw(u.b, "b=2"), 0);
    EXPECT_STREQ(u.b, "kxp://h?a=%41&b=2");

    const struct {
        const char* url;
        const char* path;
        const char* want;
    } rows[] = {
        {"kxp://h/d?a=1", "x.img", "kxp://h/d/x.img?a=1"},
        {"kxp://h/d?a=1", "/x.img", "kxp://h/d/x.img?a=1"},
        {"kxp://h/d?a=1", "\\x.img", "kxp://h/d\\x.img?a=1"},
        {"kxp://h/d", "x.img", "kxp://h/dx.img"},
        {"kxp://h/d/", "x.img", "kxp://h/d/x.img"},
        {"d?", "x", "d/x?"},
    };
    for (const auto& r : rows) {
        url_buf b(r.url);
        EXPECT_EQ(url_add_path(b.b, r.path), 0);
        EXPECT_STREQ(b.b, r.want) << r.url;
    }
}

TEST(UrlEdit, Base64Values) {
    url_buf u("kxp://h/x");
    const char* proxy = "http://u:p%w@proxy:3128";
    ASSERT_EQ(url_set_query_base64url(u.b, "proxy_url", proxy), 0);
    // The value read back is the URL-safe base64 of the text and its zero.
    char enc[256];
    ASSERT_EQ(url_query_get(u.b, "proxy_url", "", enc, sizeof enc), 0);
    char want[256];
    ASSERT_GT(str_base64url_encode_str(proxy, want, sizeof want), 0);
    EXPECT_STREQ(enc, want);
    EXPECT_EQ(strpbrk(enc, "+/"), nullptr);
    char dec[256];
    ASSERT_EQ(str_base64_decode(enc, dec, sizeof dec), static_cast<int>(strlen(proxy)) + 1);
    EXPECT_STREQ(dec, proxy);
    // Through the query map as well (the padding "=" travels encoded).
    str_map* m = url_get_query_map(u.b);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(str_map_find(m, "proxy_url"), want);
    str_map_free(m);

    url_buf s("x");
    ASSERT_EQ(url_set_query_base64(s.b, "v", "\xFB\xFF"), 0);
    char v[16];
    url_query_get(s.b, "v", "", v, sizeof v);
    EXPECT_STREQ(v, "+/8A");
}

// An edit whose result does not fit the 8192-byte buffer fails with its log
// line and leaves the buffer byte for byte as it was; one that fits exactly
// succeeds.
TEST(UrlEdit, OverflowFailsAndLeavesTheUrl) {
    // 8184 characters: "?a=1234" makes the largest text, 8191 characters.
    const std::string base = "kxp://h/" + std::string(URL_SIZE - 1 - 8 - 7, 'p');
    {
        url_buf u(base);
        EXPECT_EQ(url_set_query_str(u.b, "a", "1234"), 0);
        EXPECT_EQ(strlen(u.b), URL_SIZE - 1);
        url_buf r(base);
        EXPECT_EQ(url_add_query_raw(r.b, "a=1234"), 0);
        url_buf p(base);
        EXPECT_EQ(url_add_path(p.b, "1234567"), 0);
    }
    const struct {
        const char* what;
        int (*edit)(char*);
    } edits[] = {
        {"set_query", [](char* b) { return url_set_query_str(b, "a", "12345"); }},
        {"set_query escaped", [](char* b) { return url_set_query_str(b, "a", "1 3"); }},
        {"set_query_int64", [](char* b) { return url_set_query_int64(b, "a", 12345); }},
        {"add_query_raw", [](char* b) { return url_add_query_raw(b, "a=12345"); }},
        {"add_path", [](char* b) { return url_add_path(b, "12345678"); }},
        {"base64url", [](char* b) { return url_set_query_base64url(b, "a", "xyz"); }},
    };
    for (const auto& e : edits) {
        url_buf u(base);
        const url_buf before = u;
        log_capture cap;
        EXPECT_EQ(e.edit(u.b), -1) << e.what;
        EXPECT_TRUE(u.same_as(before)) << e.what;
        EXPECT_EQ(cap.count(LOG2_ERR), 1u) << e.what << cap.all();
        EXPECT_TRUE(cap.contains("error: url too long")) << e.what << cap.all();
    }
    // Growing a value in a full query, and a URL that holds a query already.
    url_buf q("x?a=1&" + std::string(URL_SIZE - 1 - 6 - 2, 'b') + "=1");
    ASSERT_EQ(strlen(q.b), URL_SIZE - 1);
    const url_buf qbefore = q;
    {
        log_capture cap;
        EXPECT_EQ(url_set_query_str(q.b, "a", "22"), -1);
        EXPECT_TRUE(q.same_as(qbefore));
        EXPECT_EQ(url_set_query_str(q.b, "a", "2"), 0);  // same length: fits
        EXPECT_EQ(strncmp(q.b, "x?a=2&", 6), 0);
    }
    // A value whose encoding exceeds any work text, and a base64 text that
    // cannot be encoded into 8192 bytes.
    url_buf s("x");
    const url_buf sbefore = s;
    log_capture cap;
    const std::string spaces(3000, ' ');  // 9000 characters escaped
    EXPECT_EQ(url_set_query_str(s.b, "a", spaces.c_str()), -1);
    EXPECT_TRUE(cap.contains("error: val too long"));
    const std::string long_text(6200, 't');
    EXPECT_EQ(url_set_query_base64url(s.b, "a", long_text.c_str()), -1);
    EXPECT_TRUE(s.same_as(sbefore));
    EXPECT_EQ(cap.count(LOG2_ERR), 2u) << cap.all();
    // A text that is not terminated inside its 8192 bytes is refused.
    std::vector<char> full(URL_SIZE, 'z');
    EXPECT_EQ(url_set_query_str(full.data(), "a", "1"), -1);
    EXPECT_EQ(url_add_query_raw(full.data(), "a=1"), -1);
    EXPECT_EQ(url_add_path(full.data(), "p"), -1);
    EXPECT_EQ(std::string(full.data(), full.size()), std::string(URL_SIZE, 'z'));
}

// Passwords never reach a log line.
TEST(UrlEdit, LogLinesMaskPasswords) {
    {
        url_buf u("kxp://bob:hunter2@h:6686/x?a=1");
        log_capture cap;
        EXPECT_EQ(url_set_query_str(u.b, "bad key", "1"), -1);
        EXPECT_TRUE(cap.contains("url=[kxp://bob:***@h:6686/x?a=1] key=[bad key]")) << cap.all();
        EXPECT_FALSE(cap.contains("hunter2"));
    }
    {
        // A proxy URL as value, set in clear or as base64.
        url_buf u("kxp://h/x");
        log_capture cap;
        EXPECT_EQ(url_set_query_str(u.b, "proxy_url", ""), -1);
        EXPECT_EQ(url_set_query_str(u.b, "a b", "http://al:pa55@proxy:3128"), -1);
        EXPECT_EQ(url_set_query_base64url(u.b, "a b", "http://al:pa55@proxy:3128"), -1);
        char enc[128];
        str_base64url_encode_str("http://al:pa55@proxy:3128", enc, sizeof enc);
        EXPECT_FALSE(cap.contains("pa55")) << cap.all();
        EXPECT_FALSE(cap.contains(std::string(enc, 12))) << cap.all();
        EXPECT_TRUE(cap.contains("val=[http://al:***@proxy:3128]")) << cap.all();
    }
    {
        // Secret query values of a URL being printed.
        url_buf u("kxp://h/x?proxy_url=aHR0cDovL2E6YkBj&password=pw1&a=1");
        log_capture cap;
        EXPECT_EQ(url_add_path(u.b, std::string(URL_SIZE, 'p').c_str()), -1);
        EXPECT_TRUE(cap.contains("url=[kxp://h/x?proxy_url=***&password=***&a=1]")) << cap.all();
        EXPECT_FALSE(cap.contains("pw1"));
        EXPECT_FALSE(cap.contains("aHR0cDovL2E6YkBj"));
    }
}

TEST(UrlEdit, MaskTexts) {
    const struct {
        const char* url;
        const char* text;  // url_mask_text
        const char* shown; // url_mask_password
    } rows[] = {
        {"kxps://bob:s3cret@[fe80::1]:6686/d?p=1#x", "kxps://bob:***@[fe80::1]:6686/d?p=1#x",
         "kxps://bob:***@[fe80::1]:6686/d?p=1#x"},
        {"kxp://bob@h/x", "kxp://bob@h/x", "kxp://***@h/x"},
        {"kxp://u:p@ss@h/x", "kxp://u:***@h/x", "kxp://u:***@h/x"},
        {"kxp://:pw@h", "kxp://:***@h/", "kxp://:***@h"},
        {"///sess/x", "///sess/x", "///sess/x"},
        {"/dev/sda?sector_size=512", "/dev/sda?sector_size=512", "/dev/sda?sector_size=512"},
        {" 'img\\a.raw' ", " 'img\\a.raw' ", " 'img\\a.raw' "},
        {"http://h/?password=x&b=2", "http://h/?password=x&b=2", "http://h/?password=***&b=2"},
        {"/img?passwd=x", "/img?passwd=x", "/img?passwd=***"},
        // An "@" past the authority's end: a password holding "/", "?",
        // "#" or "\\" may be anywhere before it, so all of that is masked.
        {"kxp://h/a@b", "kxp://***@b", "kxp://***@b"},
        {"kxp://bob:pa/ss@127.0.0.1:1/x.img", "kxp://***@127.0.0.1:1/x.img", "kxp://***@127.0.0.1:1/x.img"},
        {"http://u:a?b@h/x", "http://***@h/x", "http://***@h/x"},
        {"http://u:a#b@h/x?password=1#f", "http://***@h/x?password=1#f", "http://***@h/x?password=***#f"},
        {"kxp://u:pa\\ss@h/x", "kxp://***@h/x", "kxp://***@h/x"},
        {"kxp://u:pa%2Fss@h/x", "kxp://u:***@h/x", "kxp://u:***@h/x"},
        // An "@" in the path or query of a URL whose authority names a user
        // and password: the parse took them, the rest is shown.
        {"kxp://u:pw@127.0.0.1:6686/dir@x/img", "kxp://u:***@127.0.0.1:6686/dir@x/img",
         "kxp://u:***@127.0.0.1:6686/dir@x/img"},
        {"http://u:pw@h/x?a=b@c&password=2", "http://u:***@h/x?a=b@c&password=2", "http://u:***@h/x?a=b@c&password=***"},
    };
    for (const auto& r : rows) {
        char out[URL_SIZE];
        EXPECT_EQ(url_mask_text(r.url, out), 0);
        EXPECT_STREQ(out, r.text) << r.url;
        EXPECT_EQ(url_mask_password(r.url, out, sizeof out), 0);
        EXPECT_STREQ(out, r.shown) << r.url;
    }
    // Cut to the caller's size, always terminated.
    char small[12];
    EXPECT_EQ(url_mask_password("kxp://a:b@host/very/long", small, sizeof small), -1);
    EXPECT_STREQ(small, "kxp://a:***");
    EXPECT_EQ(url_mask_password("/plain/and/long", small, sizeof small), -1);
    EXPECT_STREQ(small, "/plain/and/");
    char out[URL_SIZE];
    log_capture cap;
    const std::string huge = "kxp://u:secret@h/" + std::string(URL_SIZE, 'x');
    url_mask_text(huge.c_str(), out);
    EXPECT_STREQ(out, "url parser error");
    url_mask_password(huge.c_str(), out, sizeof out);
    EXPECT_STREQ(out, "url parser error");
}

}  // namespace
