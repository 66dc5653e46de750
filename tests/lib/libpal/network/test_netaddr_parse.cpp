// Parsing and printing of IPv4 and IPv6 address texts.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "libpal/network/ipv4.h"
#include "libpal/network/ipv6.h"
#include "support/ci.h"
#include "support/log_capture.h"
#include "support/proc.h"

namespace {

// Two lower-case digits per byte, 32 in all: the form of the table's hex column and of Python's
// packed.hex().
std::string hex16(const uint8_t* a) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; ++i) {
        s += digits[a[i] >> 4];
        s += digits[a[i] & 15];
    }
    return s;
}

std::string v4_text(const os_ipv4& v4) {
    char buf[OS_IPV4_CSTR_MAXN];
    return os_ipv4_cstr(&v4, buf, sizeof buf) ? buf : "<none>";
}

std::string v6_text(const os_ipv6& v6) {
    char buf[OS_IPV6_CSTR_MAXN];
    return os_ipv6_cstr(&v6, buf, sizeof buf) ? buf : "<none>";
}

TEST(Ipv4Parse, Table) {
    const struct {
        const char* text;
        int ok;
        const char* want;  // the dotted form when ok
    } rows[] = {
        {"192.168.1.1", 1, "192.168.1.1"},
        {"0.0.0.0", 1, "0.0.0.0"},
        {"255.255.255.255", 1, "255.255.255.255"},
        {"1.2.3.", 1, "1.2.3.0"},      // an empty last part reads as 0
        {"1..2.3", 1, "1.0.2.3"},      // so does an empty middle part
        {"010.001.0.9", 1, "10.1.0.9"},  // leading zeros are decimal
        {"256.1.1.1", 0, nullptr},
        {"1.2.3.256", 0, nullptr},
        {"1.2.3", 0, nullptr},
        {"1.2.3.4.5", 0, nullptr},
        {"1.2.3.4.", 0, nullptr},
        {"", 0, nullptr},
        {"1.2.3.4 ", 0, nullptr},
        {" 1.2.3.4", 0, nullptr},
        {"1.2.3.-4", 0, nullptr},
        {"1.2.3.2555", 0, nullptr},
        {"99999999999999999999999.1.1.1", 0, nullptr},
        {"0x1.2.3.4", 0, nullptr},
        {"a.b.c.d", 0, nullptr},
    };
    // Empty parts count as 0, but only four parts are read: "1.2.3." has four parts with an empty
    // last one and passes, while "1.2.3.4." has a fifth and fails. Parts are decimal up to 255,
    // and signs, spaces, hex prefixes and letters are refused.
    for (const auto& r : rows) {
        os_ipv4 v4{};
        EXPECT_EQ(os_ipv4_cstr_set(&v4, r.text), r.ok) << r.text;
        // A null record only checks the text and must give the same answer.
        EXPECT_EQ(os_ipv4_cstr_set(nullptr, r.text), r.ok) << r.text;  // the test alone
        if (r.ok) {
            EXPECT_EQ(v4_text(v4), r.want) << r.text;
        }
    }
    os_ipv4 v4{};
    ASSERT_EQ(os_ipv4_cstr_set(&v4, "192.168.1.1"), 1);
    uint8_t b[4];
    memcpy(b, &v4.addr, 4);
    EXPECT_EQ(b[0], 0xC0);
    EXPECT_EQ(b[1], 0xA8);
    EXPECT_EQ(b[2], 0x01);
    EXPECT_EQ(b[3], 0x01);
}

// Texts with more than four parts must not write past the four address bytes.
TEST(Ipv4Parse, ManyPartsStayInTheRecord) {
    // guard sits right after the record, so any write past the four address bytes would change it.
    struct {
        os_ipv4 v4;
        uint32_t guard;
    } rec{{0}, 0xA5A5A5A5u};
    EXPECT_EQ(os_ipv4_cstr_set(&rec.v4, "1.2.3.4.5.6.7.8.9.10.11.12"), 0);
    // Sixteen dots make seventeen empty parts.
    EXPECT_EQ(os_ipv4_cstr_set(&rec.v4, "................"), 0);
    EXPECT_EQ(rec.guard, 0xA5A5A5A5u);
}

TEST(Ipv4Parse, MatchesInetPton) {
    // Texts in the strict form that inet_pton knows give the same address.
    std::mt19937 rng(4);
    for (int i = 0; i < 2000; ++i) {
        // The memory bytes of raw are the address as inet_ntop reads them, so equality with
        // v4.addr again shows network order.
        uint32_t raw = rng();
        char text[INET_ADDRSTRLEN];
        ASSERT_TRUE(inet_ntop(AF_INET, &raw, text, sizeof text));
        os_ipv4 v4{};
        ASSERT_EQ(os_ipv4_cstr_set(&v4, text), 1) << text;
        EXPECT_EQ(v4.addr, raw) << text;
        // Printing gives back the text from inet_ntop, so no leading zeros are added.
        EXPECT_EQ(v4_text(v4), text);
    }
}

TEST(Ipv4, PredicatesAndBufferSize) {
    os_ipv4 a{}, b{};
    // A zeroed record counts as any.
    EXPECT_EQ(os_ipv4_is_any(&a), 1);
    ASSERT_EQ(os_ipv4_cstr_set(&a, "127.0.0.1"), 1);
    EXPECT_EQ(os_ipv4_is_loopback(&a), 1);
    EXPECT_EQ(os_ipv4_is_any(&a), 0);
    ASSERT_EQ(os_ipv4_cstr_set(&b, "127.0.0.2"), 1);
    EXPECT_EQ(os_ipv4_is_loopback(&b), 0);
    EXPECT_EQ(os_ipv4_is_equal(&a, &b), 0);
    b = a;
    EXPECT_EQ(os_ipv4_is_equal(&a, &b), 1);
    os_ipv4_clear(&a);
    EXPECT_EQ(a.addr, 0u);

    log_capture cap;
    char small[OS_IPV4_CSTR_MAXN - 1];
    EXPECT_EQ(os_ipv4_cstr(&b, small, sizeof small), nullptr);
    EXPECT_TRUE(cap.contains("expr[ipv4 && data && maxn >= OS_IPV4_CSTR_MAXN]: assert failed"));
    // Missing records: the check message and the documented answer.
    cap.clear();
    // On a null record is_any answers 1, while is_loopback, is_equal and the parse answer 0, each
    // after logging its check.
    EXPECT_EQ(os_ipv4_is_any(nullptr), 1);
    EXPECT_EQ(os_ipv4_is_loopback(nullptr), 0);
    EXPECT_EQ(os_ipv4_is_equal(&b, nullptr), 0);
    EXPECT_EQ(os_ipv4_cstr_set(&b, nullptr), 0);
    EXPECT_TRUE(cap.contains("expr[ipv4]: assert failed"));
    EXPECT_TRUE(cap.contains("expr[ipv4 && other]: assert failed"));
    EXPECT_TRUE(cap.contains("expr[cstr]: assert failed"));
}

// One table row. Rows with python_agrees false are left out of TableAgreesWithPython, since the
// table and Python part ways on them.
struct v6_row {
    const char* text;
    int ok;
    const char* hex;   // the 16 bytes when ok
    uint32_t scope;    // the scope id when ok
    bool python_agrees;  // the reference parser gives the same answer
};

// Python's ipaddress module differs on a few forms on purpose: it allows
// "::" for a single group and IPv4 tails after six groups, rejects an empty
// last group, and keeps interface names as scopes.
const v6_row k_v6_rows[] = {
    {"::1", 1, "00000000000000000000000000000001", 0, true},
    {"::", 1, "00000000000000000000000000000000", 0, true},
    {"fe80::1%4", 1, "fe800000000000000000000000000001", 4, true},
    {"1:2:3:4:5:6:7:8", 1, "00010002000300040005000600070008", 0, true},
    {"::ffff:10.0.0.1", 1, "00000000000000000000ffff0a000001", 0, true},
    {"::FFFF:10.0.0.1", 1, "00000000000000000000ffff0a000001", 0, true},
    {"::10.0.0.1", 1, "0000000000000000000000000a000001", 0, true},
    {"1::", 1, "00010000000000000000000000000000", 0, true},
    {"1:2:3:4:5:6::", 1, "00010002000300040005000600000000", 0, true},
    {"::2:3:4:5:6:7", 1, "00000000000200030004000500060007", 0, true},
    {"1::8", 1, "00010000000000000000000000000008", 0, true},
    {"1:2:3:4::6:7:8", 1, "00010002000300040000000600070008", 0, true},
    {"ABCD:ef01::", 1, "abcdef01000000000000000000000000", 0, true},
    {"0001:0002:0003:0004:0005:0006:0007:0008", 1, "00010002000300040005000600070008", 0, true},
    {"ff02::1%3", 1, "ff020000000000000000000000000001", 3, true},
    {"2001:db8::1%7", 1, "20010db8000000000000000000000001", 7, true},
    {"fe80::1%en0", 1, "fe800000000000000000000000000001", 0, false},
    {"fe80::1%4abc", 1, "fe800000000000000000000000000001", 4, false},
    {"1:2:3:4:5:6:7:", 1, "00010002000300040005000600070000", 0, false},
    {"1:2:3:4:5:6:7::", 0, nullptr, 0, false},
    {"::2:3:4:5:6:7:8", 0, nullptr, 0, false},
    {"1:2:3:4:5:6:1.2.3.4", 0, nullptr, 0, false},
    {":::1", 0, nullptr, 0, true},
    {"12345::1", 0, nullptr, 0, true},
    {"fe80::1%", 0, nullptr, 0, true},
    {"1::2::3", 0, nullptr, 0, true},
    {":1::2", 0, nullptr, 0, true},
    {":1:2:3:4:5:6:7", 0, nullptr, 0, true},
    {"1:2:3:4:5:6:7", 0, nullptr, 0, true},
    {"1:2:3:4:5:6:7:8:9", 0, nullptr, 0, true},
    {"1:2:3:4:5:6:7:8:", 0, nullptr, 0, true},
    {"g::1", 0, nullptr, 0, true},
    {"", 0, nullptr, 0, true},
    {":", 0, nullptr, 0, true},
    {"1.2.3.4", 0, nullptr, 0, true},
    {"::1.2.3.4.5", 0, nullptr, 0, true},
    {"::ffff:1.2.3.256", 0, nullptr, 0, true},
    {"1:2:3:4:5:6:7:8%", 0, nullptr, 0, true},
    {"1 ::", 0, nullptr, 0, true},
};

TEST(Ipv6Parse, Table) {
    for (const auto& r : k_v6_rows) {
        os_ipv6 v6;
        // The record is filled with 0x5a first, so a refused text can be seen to leave every byte,
        // scope id included, as it was.
        memset(&v6, 0x5a, sizeof v6);
        const os_ipv6 before = v6;
        EXPECT_EQ(os_ipv6_cstr_set(&v6, r.text), r.ok) << r.text;
        // The null-record call must give the same answer.
        EXPECT_EQ(os_ipv6_cstr_set(nullptr, r.text), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(hex16(v6.addr), r.hex) << r.text;
            // Texts with a dotted IPv4 tail keep the earlier scope id (here 0x5a5a5a5a), so only
            // the other texts have their scope checked.
            if (strchr(r.text, '.') == nullptr) {
                EXPECT_EQ(v6.scope_id, r.scope) << r.text;
            }
        } else {
            EXPECT_EQ(memcmp(&v6, &before, sizeof v6), 0) << r.text << ": record changed";
        }
    }
}

// The IPv4-embedded forms leave the scope id as it was.
TEST(Ipv6Parse, EmbeddedIpv4KeepsScope) {
    os_ipv6 v6{};
    v6.scope_id = 9;
    ASSERT_EQ(os_ipv6_cstr_set(&v6, "::ffff:1.2.3.4"), 1);
    EXPECT_EQ(v6.scope_id, 9u);
    // A text with no dotted tail and no % sets the scope id to 0.
    ASSERT_EQ(os_ipv6_cstr_set(&v6, "fe80::2"), 1);
    EXPECT_EQ(v6.scope_id, 0u);
}

TEST(Ipv6Parse, HugeScopeIsHeld) {
    os_ipv6 v6{};
    // Twenty digits are far beyond 32 bits; the scope id saturates at UINT32_MAX instead of the
    // text being refused.
    ASSERT_EQ(os_ipv6_cstr_set(&v6, "fe80::1%99999999999999999999"), 1);
    EXPECT_EQ(v6.scope_id, UINT32_MAX);
}

// The table's expectations checked against Python's ipaddress module, on
// every row where the two are meant to agree.
TEST(Ipv6Parse, TableAgreesWithPython) {
    // The script reads one address per line and drops the empty piece after the last line break.
    // It prints "1 <hex> <scope>", with scope 0 when there is none, or "0" when Python refuses the
    // text, matching the format built as want below.
    const char* script =
        "import sys, ipaddress\n"
        "for line in sys.stdin.read().split('\\n')[:-1]:\n"
        "    try:\n"
        "        a = ipaddress.IPv6Address(line)\n"
        "        print('1', a.packed.hex(), a.scope_id or '0')\n"
        "    except ValueError:\n"
        "        print('0')\n";
    std::string input;
    std::vector<const v6_row*> rows;
    for (const auto& r : k_v6_rows) {
        if (!r.python_agrees) continue;
        rows.push_back(&r);
        input += std::string(r.text) + "\n";
    }
    proc_result pr;
    try {
        pr = run_proc({"python3", "-c", script}, input);
    } catch (...) {
        TEST_MISSING("python3 is missing");
    }
    TEST_REQUIRE(pr.status != 127, "python3 is missing");
    ASSERT_EQ(pr.status, 0) << pr.err;
    std::istringstream lines(pr.out);
    // There is one output line per row sent, in the same order.
    for (const v6_row* r : rows) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << r->text;
        std::string want = r->ok ? "1 " + std::string(r->hex) + " " + std::to_string(r->scope) : "0";
        EXPECT_EQ(line, want) << r->text;
    }
}

TEST(Ipv6Print, FullFormAndScope) {
    const struct {
        const char* text;
        const char* want;
    } rows[] = {
        {"::1", "0000:0000:0000:0000:0000:0000:0000:0001"},
        {"fe80::1%4", "fe80:0000:0000:0000:0000:0000:0000:0001%4"},
        {"FE80::ABCD%0", "fe80:0000:0000:0000:0000:0000:0000:abcd%0"},
        {"ff02::1%3", "ff02:0000:0000:0000:0000:0000:0000:0001%3"},
        {"ff05::1%3", "ff05:0000:0000:0000:0000:0000:0000:0001"},  // site scope: no scope id
        {"2001:db8::1%7", "2001:0db8:0000:0000:0000:0000:0000:0001"},
        {"fe80::1%4294967295", "fe80:0000:0000:0000:0000:0000:0000:0001%4294967295"},
    };
    // The printer writes all eight groups as four lower-case digits each. It appends %scope for
    // fe80 link-local and ff02 multicast addresses, even %0 and %4294967295, but drops it for ff05
    // and for the global 2001:db8::1.
    for (const auto& r : rows) {
        os_ipv6 v6{};
        ASSERT_EQ(os_ipv6_cstr_set(&v6, r.text), 1) << r.text;
        EXPECT_EQ(v6_text(v6), r.want) << r.text;
    }
    log_capture cap;
    os_ipv6 v6{};
    // A buffer one byte short is refused even for an all-zero address.
    char small[OS_IPV6_CSTR_MAXN - 1];
    EXPECT_EQ(os_ipv6_cstr(&v6, small, sizeof small), nullptr);
    EXPECT_TRUE(cap.contains("expr[ipv6 && data && maxn >= OS_IPV6_CSTR_MAXN]: assert failed"));
}

// Random addresses: the system's compressed text parses to the same bytes,
// and our full text reads back through inet_pton.
TEST(Ipv6Parse, RoundTripWithInetFunctions) {
    std::mt19937 rng(6);
    for (int i = 0; i < 5000; ++i) {
        uint8_t raw[16];
        for (int g = 0; g < 8; ++g) {
            // About half the groups are zero, so the "::" shortening from inet_ntop falls in
            // varied places.
            uint16_t v = (rng() & 1) ? 0 : static_cast<uint16_t>(rng());
            raw[2 * g] = static_cast<uint8_t>(v >> 8);
            raw[2 * g + 1] = static_cast<uint8_t>(v);
        }
        // For every seventh address the first 10 bytes are zero, and bytes 10 and 11 are ff ff
        // when i is odd (mapped) or 00 00 (compatible). inet_ntop may print these forms with a
        // dotted tail.
        if (i % 7 == 0) {  // IPv4-mapped and IPv4-compatible forms
            memset(raw, 0, 10);
            raw[10] = raw[11] = (i % 2) ? 0xff : 0;
        }
        char text[INET6_ADDRSTRLEN];
        ASSERT_TRUE(inet_ntop(AF_INET6, raw, text, sizeof text));
        os_ipv6 v6{};
        ASSERT_EQ(os_ipv6_cstr_set(&v6, text), 1) << text;
        ASSERT_EQ(hex16(v6.addr), hex16(raw)) << text;
        std::string full = v6_text(v6);
        // Everything from % on is cut, since inet_pton takes no scope suffix.
        full = full.substr(0, full.find('%'));
        uint8_t back[16];
        ASSERT_EQ(inet_pton(AF_INET6, full.c_str(), back), 1) << full;
        ASSERT_EQ(memcmp(back, raw, 16), 0) << full;
    }
}

TEST(Ipv6, PredicatesAndEquality) {
    // Parses t into a fresh record and flags a failed parse.
    auto v6 = [](const char* t) {
        os_ipv6 a{};
        EXPECT_EQ(os_ipv6_cstr_set(&a, t), 1) << t;
        return a;
    };
    const struct {
        const char* text;
        // The columns are any, loopback, link-local, site-local, multicast and link-local
        // multicast.
        int any, loop, ll, sl, mc, mcll;
    } rows[] = {
        {"::", 1, 0, 0, 0, 0, 0},
        {"::1", 0, 1, 0, 0, 0, 0},
        {"fe80::1", 0, 0, 1, 0, 0, 0},
        {"febf::1", 0, 0, 1, 0, 0, 0},
        {"fec0::1", 0, 0, 0, 1, 0, 0},
        {"ff02::1", 0, 0, 0, 0, 1, 1},
        {"ff12::1", 0, 0, 0, 0, 1, 1},
        {"ff05::1", 0, 0, 0, 0, 1, 0},
        {"2001:db8::1", 0, 0, 0, 0, 0, 0},
    };
    // febf::1 is still link-local and fec0::1 is site-local. ff12::1 counts as link-local
    // multicast like ff02::1, while ff05::1 is multicast only.
    for (const auto& r : rows) {
        os_ipv6 a = v6(r.text);
        EXPECT_EQ(os_ipv6_is_any(&a), r.any) << r.text;
        EXPECT_EQ(os_ipv6_is_loopback(&a), r.loop) << r.text;
        EXPECT_EQ(os_ipv6_is_linklocal(&a), r.ll) << r.text;
        EXPECT_EQ(os_ipv6_is_sitelocal(&a), r.sl) << r.text;
        EXPECT_EQ(os_ipv6_is_multicast(&a), r.mc) << r.text;
        EXPECT_EQ(os_ipv6_is_mc_linklocal(&a), r.mcll) << r.text;
    }
    // The scope counts only where the address needs one.
    os_ipv6 a = v6("fe80::1%1"), b = v6("fe80::1%2");
    EXPECT_EQ(os_ipv6_is_equal(&a, &b), 0);
    a = v6("ff02::1%1"), b = v6("ff02::1%2");
    EXPECT_EQ(os_ipv6_is_equal(&a, &b), 0);
    a = v6("2001:db8::1%1"), b = v6("2001:db8::1%2");
    // A global address ignores its scope, so different scope ids still compare equal.
    EXPECT_EQ(os_ipv6_is_equal(&a, &b), 1);
    b = v6("2001:db8::2");
    EXPECT_EQ(os_ipv6_is_equal(&a, &b), 0);
    os_ipv6_clear(&a);
    // Clearing zeroes the scope id as well as the address.
    EXPECT_EQ(os_ipv6_is_any(&a), 1);
    EXPECT_EQ(a.scope_id, 0u);

    log_capture cap;
    // On null records is_any, is_loopback and is_linklocal answer 1 and is_equal answers 0, each
    // after logging its check.
    EXPECT_EQ(os_ipv6_is_any(nullptr), 1);
    EXPECT_EQ(os_ipv6_is_loopback(nullptr), 1);
    EXPECT_EQ(os_ipv6_is_linklocal(nullptr), 1);
    EXPECT_EQ(os_ipv6_is_equal(nullptr, &a), 0);
    EXPECT_TRUE(cap.contains("expr[ipv6]: assert failed"));
    EXPECT_TRUE(cap.contains("expr[ipv6 && other]: assert failed"));
}

}  // namespace
