#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "libpal/network/url.h"
#include "support/ci.h"
#include "support/fd_capture.h"
#include "support/log_capture.h"
#include "support/proc.h"

namespace {

struct parts {
    std::string protocol, user, passwd, host;
    unsigned port;
    std::string path, query, hash;
};

parts parse(const char* url, int* rc = nullptr) {
    url_ctx u;
    char buf[URL_SIZE];
    int r = url_parser(&u, buf, url);
    if (rc) *rc = r;
    return {u.protocol, u.user, u.passwd, u.host, u.port, u.path, u.query, u.hash};
}

std::string show(const parts& p) {
    std::ostringstream s;
    s << "protocol=" << p.protocol << " user=" << p.user << " passwd=" << p.passwd << " host=" << p.host
      << " port=" << p.port << " path=" << p.path << " query=" << p.query << " hash=" << p.hash;
    return s.str();
}

TEST(UrlParse, Table) {
    const struct {
        const char* url;
        parts want;
        int cls;
    } rows[] = {
        {"kxps://bob:s3cret@[fe80::1]:6686/disk.kxz?pack=none#x",
         {"kxps", "bob", "s3cret", "fe80::1", 6686, "/disk.kxz", "pack=none", "x"}, 4},
        {"kxp://host", {"kxp", "", "", "host", 0, "/", "", ""}, 4},
        {"KXP://host", {"KXP", "", "", "host", 0, "/", "", ""}, 4},
        {"/dev/disk2?sector_size=4096", {"file", "", "", "", 0, "/dev/disk2", "sector_size=4096", ""}, 1},
        {"img\\sub\\a.raw", {"file", "", "", "", 0, "img\\sub\\a.raw", "", ""}, 1},  // a Linux name as it stands
        {" 'a b.raw' ", {"file", "", "", "", 0, " 'a b.raw' ", "", ""}, 1},
        {"a.img?ro&vol_idx=2", {"file", "", "", "", 0, "a.img", "ro&vol_idx=2", ""}, 1},
        {"/a?b#c?d", {"file", "", "", "", 0, "/a", "b#c?d", ""}, 1},
        {"?x=1", {"file", "", "", "", 0, "", "x=1", ""}, 1},
        {"", {"file", "", "", "", 0, "", "", ""}, 1},
        {"  \"kxp://h/x\"  ", {"kxp", "", "", "h", 0, "/x", "", ""}, 4},
        {"'kxp:\\\\h\\x'", {"kxp", "", "", "h", 0, "/x", "", ""}, 4},
        // "@" only counts in the authority
        {"kxp://host/a@b", {"kxp", "", "", "host", 0, "/a@b", "", ""}, 4},
        {"kxp://h/p?who=a@b", {"kxp", "", "", "h", 0, "/p", "who=a@b", ""}, 4},
        {"kxp://u:p@ss@h/x", {"kxp", "u", "p@ss", "h", 0, "/x", "", ""}, 4},
        {"kxp://u@h:1/x", {"kxp", "u", "", "h", 1, "/x", "", ""}, 4},
        {"kxp://u:a:b@h", {"kxp", "u", "a:b", "h", 0, "/", "", ""}, 4},
        // ports are kept modulo 65536; at most 12 digits are read
        {"kxp://h:65536/p", {"kxp", "", "", "h", 0, "/p", "", ""}, 4},
        {"kxp://h:70000/p", {"kxp", "", "", "h", 4464, "/p", "", ""}, 4},
        {"kxp://h:65535", {"kxp", "", "", "h", 65535, "/", "", ""}, 4},
        {"kxp://h:123456789012345/p",
         {"kxp", "", "", "h", static_cast<unsigned>(123456789012ull % 65536), "345/p", "", ""}, 4},
        {"kxp://h:/p", {"kxp", "", "", "h", 0, "/p", "", ""}, 4},
        // fragments count only after a query
        {"kxp://h/p#f", {"kxp", "", "", "h", 0, "/p", "", ""}, 4},
        {"kxp://h/p?q=1#f", {"kxp", "", "", "h", 0, "/p", "q=1", "f"}, 4},
        {"kxp://h/p#f?q=1", {"kxp", "", "", "h", 0, "/p", "q=1", ""}, 4},
        {"kxp://h/p?? q=1", {"kxp", "", "", "h", 0, "/p", "q=1", ""}, 4},
        {"kxp://h/a?b?c", {"kxp", "", "", "h", 0, "/a", "b?c", ""}, 4},
        {"kxp://h?q=1", {"kxp", "", "", "h", 0, "/", "q=1", ""}, 4},
        // bracketed hosts
        {"kxp://[::1]/x", {"kxp", "", "", "::1", 0, "/x", "", ""}, 4},
        {"kxp://[::1]:7/x", {"kxp", "", "", "::1", 7, "/x", "", ""}, 4},
        {"kxp://[::1", {"kxp", "", "", "::1", 0, "/", "", ""}, 4},
        // "///" names a saved session
        {"///session1", {"name", "", "", "session1", 0, "/", "", ""}, 8},
        {"///sess/x?y=1", {"name", "", "", "sess", 0, "/x", "y=1", ""}, 8},
        {"name://s", {"name", "", "", "s", 0, "/", "", ""}, 8},
        // scheme classes, compared without regard to case
        {"http://h/x", {"http", "", "", "h", 0, "/x", "", ""}, 3},
        {"HTTPS://h", {"HTTPS", "", "", "h", 0, "/", "", ""}, 3},
        {"ftp://h", {"ftp", "", "", "h", 0, "/", "", ""}, 5},
        {"FtPs://h", {"FtPs", "", "", "h", 0, "/", "", ""}, 5},
        {"file:///tmp/x", {"file", "", "", "", 0, "/tmp/x", "", ""}, 1},
        {"FILE:///tmp/x", {"FILE", "", "", "", 0, "/tmp/x", "", ""}, 1},
        {"smb://h/x", {"smb", "", "", "h", 0, "/x", "", ""}, 0},
        {"kxp2://h", {"kxp2", "", "", "h", 0, "/", "", ""}, 0},
        {"://h", {"", "", "", "h", 0, "/", "", ""}, 0},
        // the host ends at white space, "&", ":" as well
        {"kxp://h&x/p", {"kxp", "", "", "h", 0, "&x/p", "", ""}, 4},
    };
    for (const auto& r : rows) {
        int rc = -1;
        EXPECT_EQ(show(parse(r.url, &rc)), show(r.want)) << r.url;
        EXPECT_EQ(rc, 0) << r.url;
        EXPECT_EQ(url_scheme_type(r.url), r.cls) << r.url;
    }
}

// Python's urllib splits the URLs both define the same way; the table holds
// lower-case hosts, valid ports and fragments only after a query, where the
// two agree by design.
TEST(UrlParse, AgreesWithPythonUrllib) {
    const char* urls[] = {
        "kxp://host/a@b",
        "kxps://bob:s3cret@[fe80::1]:6686/disk.kxz?pack=none#x",
        "http://u:p@ss@h.example:8080/a/b?x=1&y=2#top",
        "ftp://anon@ftp.example/pub/file.iso",
        "https://h/",
        "kxp://h:6686",
        "kxp://h/p?q=a@b",
        "kxp://h/dir/a:b;c",
        "http://[::1]:80/x?y=z",
        "kxp://u:@h/x",
        "kxp://h/p%20q?x=%41+1",
        "kxp://h:0/",
    };
    const char* script =
        "import sys, urllib.parse as p\n"
        "for line in sys.stdin.read().splitlines():\n"
        "    u = p.urlsplit(line)\n"
        "    f = [u.scheme, u.username or '', u.password or '', u.hostname or '', str(u.port or 0),\n"
        "         u.path or '/', u.query, u.fragment]\n"
        "    print('\\t'.join(f))\n";
    std::string input;
    for (const char* u : urls) input += std::string(u) + "\n";
    proc_result r;
    try {
        r = run_proc({"python3", "-c", script}, input);
    } catch (...) {
        TEST_MISSING("python3 is missing");
    }
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    for (const char* u : urls) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << u;
        parts p = parse(u);
        std::string ours = p.protocol + "\t" + p.user + "\t" + p.passwd + "\t" + p.host + "\t" +
                           std::to_string(p.port) + "\t" + p.path + "\t" + p.query + "\t" + p.hash;
        EXPECT_EQ(ours, line) << u;
    }
}

TEST(UrlParse, GetParts) {
    char out[URL_PART_SIZE];
    EXPECT_EQ(url_get_path("/dev/sda?x=1", out), 0);
    EXPECT_STREQ(out, "/dev/sda");
    EXPECT_EQ(url_get_path("kxp://h", out), 0);
    EXPECT_STREQ(out, "/");
    EXPECT_EQ(url_get_path("?x=1", out), -1);  // names no file
    EXPECT_EQ(url_get_path("", out), -1);
    EXPECT_EQ(url_get_host("kxp://u:p@[::1]:5/x", out), 0);
    EXPECT_STREQ(out, "::1");
    EXPECT_EQ(url_get_host("/dev/sda", out), -1);
    EXPECT_EQ(url_get_scheme("Kxps://h", out), 0);
    EXPECT_STREQ(out, "Kxps");
    EXPECT_EQ(url_get_scheme("/x", out), 0);
    EXPECT_STREQ(out, "file");
    // A part that does not fit the caller's out fails, with the strict
    // copy's line.
    log_capture cap;
    char small[4];
    EXPECT_EQ(url_get_path("/abcd", small, sizeof small), -1);
    EXPECT_STREQ(small, "");
    EXPECT_TRUE(cap.contains("need_size=6 buf_size=4"));
}

// How a driver knows its files: the local path part, its end, any case.
TEST(UrlParse, LocalPathEndsWith) {
    const struct {
        const char* url;
        const char* suffixes;
        bool match;
    } rows[] = {
        {"dir/x.kxz", ".kxz", true},
        {"/img/X.KXZ", ".kxz", true},
        {"x.Kxz", ".KXZ", true},
        {"x.kxzz", ".kxz", false},
        {"dir.kxz/x", ".kxz", false},
        {"kxz", ".kxz", false},
        {".kxz", ".kxz", true},
        {"dir/x.kxz?opt=1", ".kxz", true},  // the query is no part of the path
        {"file:///img/x.kxz", ".kxz", true},
        {"http://host/x.kxz", ".kxz", false},
        {"kxp://host/x.kxz", ".kxz", false},
        {"", ".kxz", false},
        {"a.vmdk", ".vdi;.vmdk", true},
        {"a.VDI", ".vdi;.vmdk", true},
        {"a.vhd", ".vdi;.vmdk", false},
        {"a.vmdk", ";;.vmdk;", true},
        {"a.vmdk", "", false},
        {"a.vmdk", ";", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(url_local_path_ends_with(r.url, r.suffixes), r.match) << r.url << " " << r.suffixes;
    EXPECT_FALSE(url_local_path_ends_with(nullptr, ".kxz"));
}

TEST(UrlParse, SchemeTests) {
    const struct {
        const char* text;
        int no_scheme;
        int absolute;
    } rows[] = {
        {"/dev/sda", 1, 1},   {"kxp://h", 0, 1},     {" 'kxp:\\\\h' ", 0, 1}, {"kxp:/\\h", 0, 1},
        {"a.img", 1, 0},      {"c:x", 1, 1},         {"~/x", 1, 0},           {"///sess", 1, 1},
        {"\\x", 1, 1},        {"", 1, 0},            {"a?b=c://", 0, 1},      {"kxp:/h", 1, 0},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(url_has_no_scheme(r.text), r.no_scheme) << r.text;
        EXPECT_EQ(url_is_absolute(r.text), r.absolute) << r.text;
    }
    char buf[] = " \"a\\b\\c\" ";
    EXPECT_STREQ(url_text_normalize(buf), "a/b/c");
    char out[URL_PART_SIZE];
    EXPECT_EQ(url_scheme_prefix("kxps://h/x", out), 0);
    EXPECT_STREQ(out, "kxps://");
    EXPECT_EQ(url_scheme_prefix("/x", out), 0);
    EXPECT_STREQ(out, "file://");
}

TEST(UrlParse, BuildParsesBack) {
    const char* urls[] = {
        "kxps://bob:pw@[fe80::1]:6686/disk.kxz?pack=none#x",
        "kxp://u@h/x?a=1",
        "http://h:8080/",
        "///sess/x",
    };
    for (const char* u : urls) {
        url_ctx a;
        char abuf[URL_SIZE];
        ASSERT_EQ(url_parser(&a, abuf, u), 0);
        char built[URL_SIZE];
        ASSERT_EQ(url_build(&a, built), 0);
        EXPECT_EQ(show(parse(built)), show(parse(u))) << u << " -> " << built;
    }
    url_ctx f;
    char fbuf[URL_SIZE];
    ASSERT_EQ(url_parser(&f, fbuf, "/tmp/x.img"), 0);
    char out[URL_SIZE];
    ASSERT_EQ(url_build(&f, out), 0);
    EXPECT_STREQ(out, "file:///tmp/x.img");
    char small[8];
    EXPECT_EQ(url_build(&f, small, sizeof small), -1);
    EXPECT_STREQ(small, "file://");
}

TEST(UrlParse, Dump) {
    url_ctx u;
    char buf[URL_SIZE];
    ASSERT_EQ(url_parser(&u, buf, "kxp://a:b@h:9/p?q#f"), 0);
    fd_capture cap(1);
    url_dump(&u);
    EXPECT_EQ(cap.text(), "protocol=kxp\nuser=a\npasswd=b\nhost=h\nport=9\npath=/p\nquery=q\nhash=f\n");
}

TEST(UrlParse, NoBuffer) {
    log_capture cap;
    url_ctx u;
    EXPECT_EQ(url_parser(&u, nullptr, "kxp://h"), -1);
    EXPECT_STREQ(u.host, "");
    EXPECT_STREQ(u.path, "");
    EXPECT_TRUE(cap.contains("expr[p]: assert failed"));
}

// A text that does not fit the 8192-byte work text fails clearly: -1 with
// the strict copy's line, an empty record, class 0, no path.
TEST(UrlParse, OverLongTextFails) {
    log_capture cap;
    std::string u = "kxp://h/" + std::string(URL_SIZE, 'a');
    int rc = 0;
    parts p = parse(u.c_str(), &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(show(p), show(parts{"file", "", "", "", 0, "", "", ""}));
    EXPECT_TRUE(cap.contains("need_size=8201 buf_size=8192"));
    EXPECT_EQ(url_scheme_type(u.c_str()), 0);
    char out[URL_PART_SIZE];
    EXPECT_EQ(url_get_path(u.c_str(), out), -1);
    EXPECT_EQ(url_has_no_scheme(u.c_str()), 0);
}

// Texts of the largest size with every part present, and a deterministic
// stream of texts made of the characters that matter to the parser: every
// part lies inside the buffer and is terminated there.
TEST(UrlParse, PartsStayInsideTheBuffer) {
    auto check = [](const std::string& text) {
        url_ctx u;
        std::vector<char> buf(URL_SIZE);
        ASSERT_EQ(url_parser(&u, buf.data(), text.c_str()), text.size() < URL_SIZE ? 0 : -1) << text.size();
        for (const char* part : {u.protocol, u.user, u.passwd, u.host, u.path, u.query, u.hash}) {
            ASSERT_NE(part, nullptr);
            if (part >= buf.data() && part < buf.data() + URL_SIZE) {
                ASSERT_NE(memchr(part, 0, static_cast<size_t>(buf.data() + URL_SIZE - part)), nullptr);
            }
        }
        char masked[URL_SIZE];
        url_mask_text(text.c_str(), masked);
    };
    const std::string heads[] = {"kxp://u:p@h:1/", "kxp://[::1]:2/", "///s/", "", "kxp://", "///", "x://@[",
                                 "kxp://u@h?", "kxp://h#"};
    for (const auto& head : heads) {
        for (const char* tail : {"", "?", "?q#", "#?", "?#"}) {
            std::string t = head;
            size_t fill = URL_SIZE - 1 - t.size() - strlen(tail);
            t += std::string(fill, 'a') + tail;
            check(t);
        }
    }
    std::mt19937 rng(12345);
    const char alphabet[] = ":/@?#[]&= \\\"'ab1";
    for (int i = 0; i < 3000; ++i) {
        size_t len = i % 10 == 0 ? URL_SIZE - 1 - rng() % 4 : rng() % 40;
        std::string t(len, 'a');
        for (auto& c : t) c = alphabet[rng() % (sizeof alphabet - 1)];
        check(t);
    }
}

}  // namespace
