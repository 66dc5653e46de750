// Secrets of URL texts in every shape: what the log shows (url_mask_password)
// and what the process list keeps (url_star_secrets) hide the password and
// the secret query values as the parser takes them, the values of every
// secret key however it is written, the password of a URL inside a value,
// and what a password whose "/", "?", "#" or "\" was not encoded may be;
// both hide the very same bytes.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "libpal/network/url.h"
#include "libpal/string/str_kv.h"

namespace {

// The keys the options read that hold secrets.
const char* const k_secret_keys[] = {"password", "passwd", "proxy_url", "cookie"};

std::string masked(const std::string& url) {
    std::vector<char> out(URL_SIZE * 2);
    EXPECT_EQ(url_mask_password(url.c_str(), out.data(), out.size()), 0) << url;
    return out.data();
}

std::string starred(const std::string& url) {
    std::string s = url;
    url_star_secrets(s.data());
    return s;
}

// The starred text with each run of "*" shown as "***": what the log must
// show when both hide the same bytes (the texts here hold no "*" of their own).
std::string runs_as_log(const std::string& s) {
    std::string o;
    for (size_t i = 0; i < s.size();) {
        if (s[i] != '*') {
            o += s[i++];
            continue;
        }
        while (i < s.size() && s[i] == '*') ++i;
        o += "***";
    }
    return o;
}

// The secrets as the parser takes them: its password, and the values of the
// secret keys of its query as the lookup finds them (raw and decoded).
std::vector<std::string> parsed_secrets(const std::string& url) {
    std::vector<std::string> s;
    url_ctx u{};
    char buf[URL_SIZE];
    if (url_parser(&u, buf, url.c_str()) != 0) return s;
    if (*u.passwd) s.emplace_back(u.passwd);
    for (const char* key : k_secret_keys) {
        std::string_view raw;
        if (str_kv_find(u.query, "&", '=', key, &raw) && !raw.empty()) s.emplace_back(raw);
        char dec[URL_SIZE];
        if (str_args_get(u.query, key, dec, sizeof dec) == 0 && dec[0]) s.emplace_back(dec);
    }
    return s;
}

void expect_hidden(const std::string& url, const std::vector<std::string>& secrets) {
    SCOPED_TRACE(url);
    const std::string log = masked(url);
    const std::string list = starred(url);
    ASSERT_EQ(list.size(), url.size());
    EXPECT_EQ(runs_as_log(list), log) << "the log and the process list hide different bytes";
    std::vector<std::string> all = parsed_secrets(url);
    all.insert(all.end(), secrets.begin(), secrets.end());
    for (const std::string& s : all) {
        EXPECT_EQ(log.find(s), std::string::npos) << "[" << s << "] in the log line " << log;
        EXPECT_EQ(list.find(s), std::string::npos) << "[" << s << "] in the process list " << list;
    }
}

// Shapes found to leak: a raw "#", "/" or "?" in a password with a query
// value holding "@", and a secret key written with a blank before its "=".
TEST(UrlSecrets, ShapesThatLeaked) {
    const struct {
        const char* url;
        const char* log;
        std::vector<std::string> secrets;
    } rows[] = {
        {"http://bob:pa#ss@127.0.0.1:1/img?cookie=a@SECRETCOOKIE", "http://***", {"pa#ss", "SECRETCOOKIE"}},
        {"kxp://127.0.0.1:1#pw@h/img?cookie=a@SECRETCOOKIE2&x=1", "kxp://***&x=1", {"pw", "SECRETCOOKIE2"}},
        {"kxp://u:p?w@h/img?proxy_url=SECRETVALUE1&x=1", "kxp://***@h/img?proxy_url=***&x=1",
         {"p?w", "SECRETVALUE1"}},
        {"kxp://u:pw@h/img?proxy_url =SECRETVALUE2&x=1", "kxp://u:***@h/img?proxy_url =***&x=1",
         {"SECRETVALUE2"}},
        {"kxp://h/img?x=1& cookie\t=SECRETVALUE3", "kxp://h/img?x=1& cookie\t=***", {"SECRETVALUE3"}},
        // A fragment ends the query: it is not part of the value the options take.
        {"http://h/f?cookie=SECRETVALUE4#frag", "http://h/f?cookie=***#frag", {"SECRETVALUE4"}},
        // Quotes and blanks around the text, backslashes in it.
        {" 'kxp://u:SECRETPW5@h\\img?passwd=SECRETVALUE6' ", " 'kxp://u:***@h\\img?passwd=***' ",
         {"SECRETPW5", "SECRETVALUE6"}},
        {"kxp:\\\\u:SECRET\\PW7@h/img", "kxp:\\\\***@h/img", {"SECRET\\PW7"}},
        // A key that only starts like a secret one is none.
        {"kxp://h/img?proxy_url_2=x2&keys=x3&tokens=x4", "kxp://h/img?proxy_url_2=x2&keys=x3&tokens=x4", {}},
    };
    for (const auto& r : rows) {
        expect_hidden(r.url, r.secrets);
        EXPECT_EQ(masked(r.url), r.log);
    }
}

// Every secret key, however it is written: with capitals, percent-encoded,
// with blanks ("+" or "%20") around it. Its value is hidden in the log line
// and in the process list alike, and the key and the other fields are kept.
TEST(UrlSecrets, SecretKeysInEveryWriting) {
    const char* const keys[] = {"password", "passwd",        "pwd",       "pass",      "token",      "access_token",
                                "api_key",  "apikey",        "key",       "secret",    "auth",       "authorization",
                                "signature", "sig",          "credential", "cookie",   "session",    "proxy_url"};
    for (const char* key : keys) {
        for (const std::string& url : {"kxp://h/img?x=1&" + std::string(key) + "=SECRETv1&y=2",
                                       "/dev/sda?" + std::string(key) + "=SECRETv1&y=2"}) {
            expect_hidden(url, {"SECRETv1"});
            EXPECT_NE(masked(url).find(std::string(key) + "=***&y=2"), std::string::npos) << masked(url);
        }
    }
    const struct {
        const char* url;
        const char* log;
    } rows[] = {
        {"kxp://h/img?Password=SECRETw1", "kxp://h/img?Password=***"},
        {"kxp://h/img?PASSWORD=SECRETw2&a=1", "kxp://h/img?PASSWORD=***&a=1"},
        {"kxp://h/img?pass%77ord=SECRETw3", "kxp://h/img?pass%77ord=***"},
        {"kxp://h/img?pass%57ORD=SECRETw4", "kxp://h/img?pass%57ORD=***"},
        {"kxp://h/img?proxy_url%20=SECRETw5&a=1", "kxp://h/img?proxy_url%20=***&a=1"},
        {"kxp://h/img?%20Token%09=SECRETw6", "kxp://h/img?%20Token%09=***"},
        {"kxp://h/img?+api_key+=SECRETw7&a=1", "kxp://h/img?+api_key+=***&a=1"},
        {"/dev/sda?Cookie =SECRETw8", "/dev/sda?Cookie =***"},
        // A key given twice: both values.
        {"kxp://h/img?token=SECRETw9&a=1&token=SECRETwa", "kxp://h/img?token=***&a=1&token=***"},
        // An "&" encoded in a value is part of it, and so hidden with it.
        {"kxp://h/img?key=SECRET%26wb&a=1", "kxp://h/img?key=***&a=1"},
        {"kxp://h/img?key=a%3DSECRETwc%26b%3D1", "kxp://h/img?key=***"},
        // A "+" in a value is a blank of the value, not its end.
        {"kxp://h/img?sig=SECRET+wd&a=1", "kxp://h/img?sig=***&a=1"},
        // A "%" that starts no code is taken as it stands.
        {"kxp://h/img?pass%7=SECRETwe&key%=SECRETwf", "kxp://h/img?pass%7=SECRETwe&key%=SECRETwf"},
    };
    for (const auto& r : rows) {
        expect_hidden(r.url, {});
        EXPECT_EQ(masked(r.url), r.log);
    }
}

// A URL written inside another value, as it stands or percent-encoded (as
// the proxy name travels in a device's query): its password and the secret
// values of its own query are hidden, its user, host and port shown.
TEST(UrlSecrets, UrlInsideAValue) {
    const struct {
        const char* url;
        const char* log;
        std::vector<std::string> secrets;
    } rows[] = {
        {"kxp://h/img?proxy=http%3A%2F%2Fu%3ASECRETx1%40px%3A3128&a=1",
         "kxp://h/img?proxy=http%3A%2F%2Fu%3A***%40px%3A3128&a=1", {"SECRETx1"}},
        {"/dev/sda?proxy=http%3A%2F%2Fu%3ASECRETx2%40px%3A3128", "/dev/sda?proxy=http%3A%2F%2Fu%3A***%40px%3A3128",
         {"SECRETx2"}},
        {"kxp://u:SECRETx3@h/img?src=socks5://v:SECRETx4@p:1080",
         "kxp://u:***@h/img?src=socks5://v:***@p:1080", {"SECRETx3", "SECRETx4"}},
        // Encoded twice: the inner URL still has its password hidden.
        {"kxp://h/img?a=http%253A%252F%252Fu%253ASECRETx5%2540p", "kxp://h/img?a=http%253A%252F%252Fu%253A***%2540p",
         {"SECRETx5"}},
        // The query of a URL inside a value.
        {"kxp://h/img?next=https%3A%2F%2Fs%2Fx%3Ftoken%3DSECRETx6%26b%3D2",
         "kxp://h/img?next=https%3A%2F%2Fs%2Fx%3Ftoken%3D***%26b%3D2", {"SECRETx6"}},
        // A user without a password is hidden (it is often a token); a URL
        // without a user is shown.
        {"kxp://h/img?proxy=http%3A%2F%2FTOKENx7%40px%3A3128&m=http://px/a",
         "kxp://h/img?proxy=http%3A%2F%2F***%40px%3A3128&m=http://px/a", {"TOKENx7"}},
        {"https://TOKENx8@h/img", "https://***@h/img", {"TOKENx8"}},
    };
    for (const auto& r : rows) {
        expect_hidden(r.url, r.secrets);
        EXPECT_EQ(masked(r.url), r.log);
    }
}

// Many shapes built from pieces that matter to the parser: every password
// (its parts before and after a character that may not be encoded) and
// every secret value is hidden, however the text reads.
TEST(UrlSecrets, EveryShapeHidesItsSecrets) {
    struct piece {
        std::string text;
        std::vector<std::string> secrets;
    };
    const std::vector<piece> schemes = {{"kxp://", {}}, {"http://", {}}, {"ftps://", {}}, {"///", {}},
                                        {"kxp:\\\\", {}}};
    const std::vector<piece> logins = {
        {"", {}},
        {"bob@", {}},
        {"bob:PWaa@", {"PWaa"}},
        {"bo%40b:PWbb%2FPWcc@", {"PWbb", "PWcc"}},
        {":PWdd@", {"PWdd"}},
    };
    // Characters a password may hold unencoded.
    const std::vector<std::string> raw_chars = {"/", "?", "#", "\\", "@", ":", "&", "=", " ", "%", "[", "]", "/?#@"};
    const std::vector<piece> hosts = {{"127.0.0.1:6686", {}}, {"[fe80::1]:1", {}}, {"h", {}}, {"", {}}};
    const std::vector<piece> paths = {{"", {}}, {"/img", {}}, {"/d@y/img", {}}, {"/a b", {}}};
    const std::vector<piece> queries = {
        {"", {}},
        {"?cookie=a@CKee", {"CKee"}},
        {"?x=1&proxy_url =PXff&y=@2", {"PXff"}},
        {"?password=PWgg#x@y", {"PWgg"}},
        {"?a=b@c&passwd=PWhh", {"PWhh"}},
        {"??cookie=CKii", {"CKii"}},
        {"?ro&cookie= CKjj &x", {"CKjj"}},
        {"?cookie=CKkk?password=PWll", {"CKkk"}},
    };
    size_t n = 0;
    for (const piece& s : schemes)
        for (const piece& l : logins)
            for (const piece& h : hosts)
                for (const piece& p : paths)
                    for (const piece& q : queries) {
                        std::vector<std::string> want;
                        for (const piece* x : {&l, &q}) want.insert(want.end(), x->secrets.begin(), x->secrets.end());
                        expect_hidden(s.text + l.text + h.text + p.text + q.text, want);
                        ++n;
                    }
    // A password holding a character that was not encoded: both of its
    // parts are hidden, with any secret value of the query.
    for (const piece& s : schemes)
        for (const std::string& c : raw_chars)
            for (const piece& h : hosts)
                for (const piece& p : paths)
                    for (const piece& q : queries) {
                        std::vector<std::string> want = {"PWmm", "PWnn"};
                        want.insert(want.end(), q.secrets.begin(), q.secrets.end());
                        expect_hidden(s.text + "usr:PWmm" + c + "PWnn@" + h.text + p.text + q.text, want);
                        ++n;
                    }
    // Plain names: the query after the first "?" (in which "?cookie" is no
    // key the lookup takes).
    for (const piece& q : queries) {
        if (q.text.empty() || q.text.rfind("??", 0) == 0) continue;
        expect_hidden("/dev/sda" + q.text, {q.secrets});
        expect_hidden("disk a.img" + q.text, {q.secrets});
        n += 2;
    }
    EXPECT_GT(n, 1000u);
}

// The path as log lines show it: the bytes of a password that was not
// encoded hidden, the rest as the parser takes it.
TEST(UrlSecrets, MaskedPath) {
    const struct {
        const char* url;
        const char* path;
    } rows[] = {
        {"kxp://u:pw@h/dir/img?a=1", "/dir/img"},
        {"kxp://u:pw@h", "/"},
        {"kxp://u:pw@h/d\\img", "/d/img"},
        {"kxp://h:1/pw@h2/img", "***@h2/img"},
        {"kxp://bob:pa/ss@h/img", "***@h/img"},
        {"/dev/sda?password=x", "/dev/sda"},
    };
    for (const auto& r : rows) {
        char out[URL_PART_SIZE];
        EXPECT_EQ(url_mask_path(r.url, out, sizeof out), 0);
        EXPECT_STREQ(out, r.path) << r.url;
    }
}

}  // namespace
