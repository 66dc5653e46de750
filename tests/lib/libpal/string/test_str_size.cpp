/*
 * Tests the size and number text helpers: parsing sizes with dd-style suffixes, printing sizes,
 * speeds, counts and durations, the general number parser and its wrappers, digit grouping,
 * version comparison and a scanner for separated fields. Most tests loop over tables of text and
 * expected value. The lenient functions report unusable text as 0, and the checked ones return -1
 * and leave the output untouched. log_capture collects the debug and error lines some failures
 * write, so their level, tag and text can be checked. One test compares str_to_size with the block
 * size of GNU dd and is skipped when dd is missing.
 */
#include "libpal/string/str_size.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "liblog/log2.h"
#include "libpal/basic/verr.h"
#include "support/ci.h"
#include "support/log_capture.h"
#include "support/proc.h"

namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = KiB * 1024;

struct size_case {
    const char* text;
    uint64_t want;
};

// The lenient parser gives 0 for any text it cannot use. The single letters c, w, b, k, M, G, T, P
// are binary multiples (w is 2, b is 512), and D or B after k, M, G, T or P makes the multiple
// decimal. A second single letter multiplies again: "2bk" is 2*512*1024. Fractions and exponents
// are allowed and the result is cut toward zero, so "1.5" is 1.
TEST(StrToSize, Table) {
    // Length limit: a 255-digit number parses and a 256-digit one does not; with a suffix a
    // 255-character text parses and a 257-character one does not.
    const std::string digits255 = std::string(254, '0') + "1";
    const std::string digits256 = std::string(255, '0') + "1";
    const std::string suffixed256 = std::string(253, '0') + "1k";
    const std::string long257 = std::string(255, '0') + "1k";
    const size_case cases[] = {
        // refused starts and letters-only texts
        {"", 0},
        {" 1", 0},
        {"\t1", 0},
        {"-1", 0},
        {"+1", 0},
        {"kB", 0},
        {"k", 0},
        // plain numbers and every suffix
        {"0", 0},
        {"1", 1},
        {"1c", 1},
        {"1w", 2},
        {"3b", 1536},
        {"4b", 2048},
        {"4B", 2048},
        {"1k", 1024},
        {"1K", 1024},
        {"1kd", 1000},
        {"1KD", 1000},
        {"2kB", 2000},
        {"2KB", 2000},
        {"1M", MiB},
        {"1MB", 1000000},
        {"1md", 1000000},
        {"1G", 1ULL << 30},
        {"1GB", 1000000000},
        {"1T", 1ULL << 40},
        {"1TB", 1000000000000ULL},
        {"1P", 1ULL << 50},
        {"1PB", 1000000000000000ULL},
        // two single-letter suffixes multiply
        {"2bk", 1048576},
        {"1kk", MiB},
        {"1cc", 1},
        // fractions and exponents
        {"1.5k", 1536},
        {"1.5M", 1572864},
        {"0.5k", 512},
        {"1.5", 1},
        {"0.5", 0},
        {"1e3", 1000},
        {"1e3k", 1024000},
        {"1e-999", 0},
        {"0.000249MB", 249},
        // unknown and too long suffixes
        {"7q", 0},
        {"5x", 0},
        {"1E", 0},
        {"3KiB", 0},
        // number part read up to what cannot continue it
        {"1x2k", 1024},
        {"1.2.3", 1},
        {"1 ", 1},
        {"inf5", 0},
        {".k", 0},
        // lengths
        {digits255.c_str(), 1},
        {digits256.c_str(), 0},
        {suffixed256.c_str(), 1024},
        {long257.c_str(), 0},
        // integers keep every digit; 2^64 and more is unusable
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", 0},
        {"9007199254740993", 9007199254740993ULL},
        {"9007199254740993k", 9007199254740993ULL * 1024},
        {"16383P", 16383ULL << 50},
        {"16384P", 0},
        {"100000P", 0},
        {"8PP", 0},
        {"1e30", 0},
        {"1e999", 0},
        {"17179869184.5G", 0},
    };
    // Brackets around the text in the message make blanks at either end visible.
    for (const auto& c : cases) EXPECT_EQ(str_to_size(c.text), c.want) << "text [" << c.text << "]";
    EXPECT_EQ(str_to_size(nullptr), 0u);
}

// str_to_size_imp takes a suffix table that ends in a null row, and only that table's suffixes
// count, so k gives 0 here. "2x" is 2*3 = 6.
TEST(StrToSize, OwnTable) {
    const size_suffix table[] = {{"x", 3}, {"xy", 100}, {nullptr, 0}};
    EXPECT_EQ(str_to_size_imp("2x", table), 6u);
    // first matching row wins: "x" then "y", which no row names
    EXPECT_EQ(str_to_size_imp("2xy", table), 0u);
    EXPECT_EQ(str_to_size_imp("2k", table), 0u);
    EXPECT_EQ(str_to_size_imp("2", table), 2u);
}

// The checked parser accepts one unit at most and no exponent, and it stores the value only on
// success. A fraction is cut exactly: 1.9k is 1945.6, stored as 1945, and 0.1k is 102. The
// fraction of a maximal integer is dropped without overflow.
TEST(StrToSizeChecked, Valid) {
    const size_case cases[] = {
        {"0", 0},
        {"0k", 0},
        {"1", 1},
        {"512", 512},
        {"3b", 1536},
        {"2k", 2048},
        {"1kB", 1000},
        {"1kb", 1000},
        {"1m", MiB},
        {"1.5M", 1572864},
        {"1.5", 1},
        {"1.", 1},
        {".5k", 512},
        {"1.9k", 1945},
        // A fraction is cut exactly, never rounded down through a double
        // (0.000249 as a double is below it: 248 bytes).
        {"0.000249MB", 249},
        {"1.009kB", 1009},
        {"0.1k", 102},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551615.999", UINT64_MAX},
        {"16383P", 16383ULL << 50},
    };
    for (const auto& c : cases) {
        // v starts at 12345, so a success that stores nothing is caught.
        uint64_t v = 12345;
        EXPECT_EQ(str_to_size_checked(c.text, &v), 0) << "text [" << c.text << "]";
        EXPECT_EQ(v, c.want) << "text [" << c.text << "]";
        // Every text the checked parser accepts must give the same value from the lenient one.
        EXPECT_EQ(str_to_size(c.text), c.want) << "text [" << c.text << "]";
    }
}

// Besides what the lenient parser refuses, the checked one also refuses trailing blanks, text
// after the number such as "1x2k", a second unit, exponents, hex prefixes, inf and nan. v must
// still be 777 after each.
TEST(StrToSizeChecked, Invalid) {
    const std::string long257 = std::string(256, '1') + "k";
    const char* texts[] = {
        "",      " 1",   "-1",    "+1",   "1 ",    "1k ",   "k",    "kB",
        "7q",    "3KiB", "1E",    "1x2k", "1.2.3", "1e+",   ".k",   ".",
        "0x10",  "inf",  "nan",   "inf5", "1e30",  "1e999", "8PP",  "100000P",
        "16384P", "18446744073709551616", long257.c_str(),
        // one unit at most, and no exponent
        "1kk",   "1bb",  "2ww",   "1kM",  "2bk",   "1cc",   "1Mk",  "1e3",
        "1E3",   "1e3k", "1.5e2", "1..5", "1.5.",  "1.k5",
    };
    for (const char* t : texts) {
        uint64_t v = 777;
        EXPECT_EQ(str_to_size_checked(t, &v), -1) << "text [" << t << "]";
        EXPECT_EQ(v, 777u) << "text [" << t << "]";
    }
    uint64_t v = 777;
    EXPECT_EQ(str_to_size_checked(nullptr, &v), -1);
    // A null output pointer is refused too.
    EXPECT_EQ(str_to_size_checked("1", nullptr), -1);
}

// GNU dd reads the same single suffixes; its block size is the oracle.
TEST(StrToSize, AgreesWithGnuDd) {
    TEST_REQUIRE(run_proc({"sh", "-c", "command -v dd"}).status == 0, "dd not installed");
    const char* texts[] = {"1", "512", "4097", "7c", "1w", "17w", "3b", "2k", "2K",
                           "1kB", "1KB", "5kB", "1M", "3M", "1MB", "2MB"};
    for (const char* t : texts) {
        // With status=none dd prints nothing of its own, so wc -c counts the single block it
        // copies, which must equal the parsed bs value.
        std::string cmd = std::string("dd if=/dev/zero bs=") + t + " count=1 status=none | wc -c";
        proc_result r = run_proc({"sh", "-c", cmd});
        ASSERT_EQ(r.status, 0) << cmd << ": " << r.err;
        EXPECT_EQ(str_to_size(t), std::stoull(r.out)) << "text [" << t << "]";
    }
}

// With divisor 0, values of 1024 and more are scaled by 1024 to one decimal with a unit letter:
// 1536 is 1.5K, 1048575 rounds to 1024.0K, UINT64_MAX is 16.0E. A non-zero divisor gives an
// integer rounded to nearest: 1500/1000 is 2, 1499/1000 is 1, and UINT64_MAX/1000 rounds up to
// 18446744073709552.
TEST(SizeToText, Steps) {
    struct {
        uint64_t value;
        uint32_t divisor;
        const char* want;
    } cases[] = {
        {1, 0, "1"},
        {1023, 0, "1023"},
        {1024, 0, "1.0K"},
        {1536, 0, "1.5K"},
        {2047, 0, "2.0K"},
        {1048575, 0, "1024.0K"},
        {1048576, 0, "1.0M"},
        {(1ULL << 30) * 3 / 2, 0, "1.5G"},
        {UINT64_MAX, 0, "16.0E"},
        {1500, 1000, "2"},
        {1499, 1000, "1"},
        {UINT64_MAX, 1, "18446744073709551615"},
        {UINT64_MAX, 1000, "18446744073709552"},
    };
    for (const auto& c : cases) {
        char buf[32];
        EXPECT_STREQ(size_to_text_buf(c.value, c.divisor, buf, sizeof buf), c.want) << c.value << "/" << c.divisor;
        // size_to_text must give the same text without a caller buffer.
        EXPECT_STREQ(size_to_text(c.value, c.divisor), c.want) << c.value << "/" << c.divisor;
    }
}

// Zero returns a constant "0" and leaves the caller's buffer unchanged.
TEST(SizeToText, ZeroIsConstantText) {
    char buf[8] = "xyz";
    const char* t = size_to_text_buf(0, 0, buf, sizeof buf);
    EXPECT_STREQ(t, "0");
    EXPECT_NE(t, buf);
    EXPECT_STREQ(buf, "xyz");
}

// A call on another thread returns a different pointer and does not overwrite the text returned
// here.
TEST(SizeToText, EachThreadHasItsOwnText) {
    const char* mine = size_to_text(1536, 0);
    const char* theirs = nullptr;
    std::thread th([&] {
        theirs = size_to_text(2048, 0);
        EXPECT_STREQ(theirs, "2.0K");
    });
    th.join();
    EXPECT_NE(mine, theirs);
    EXPECT_STREQ(mine, "1.5K");
}

TEST(Printers, Speed) {
    struct {
        double speed;
        const char* want;
    } cases[] = {
        {0, "0B/S"},
        {1024, "1024B/S"},
        {1025, "1.0KB/S"},
        {1048576, "1024.0KB/S"},
        {1048577, "1.00MB/S"},
        {1073741824.0 * 1.5, "1.500GB/S"},
    };
    for (const auto& c : cases) {
        char buf[32];
        EXPECT_STREQ(speed_to_text(buf, sizeof buf, c.speed), c.want) << c.speed;
    }
}

// Counts up to 1000 print as is. Above 1000 they are divided by 1000 (Q), above 10000 by 10000
// (W), and above 100000000 by 100000000 (Y), with two decimals: 250000000 is 2.50 Y.
TEST(Printers, Count) {
    struct {
        uint64_t count;
        const char* want;
    } cases[] = {
        {0, "0 B"},         {1000, "1000 B"},       {1001, "1.00 Q"},      {10000, "10.00 Q"},
        {10001, "1.00 W"},  {100000000, "10000.00 W"}, {250000000, "2.50 Y"},
    };
    for (const auto& c : cases) {
        char buf[32];
        EXPECT_STREQ(count_to_text(c.count, buf, sizeof buf), c.want) << c.count;
    }
}

// Text and clock forms of the same duration. The clock adds an hour field from 3600 s and a day
// count with '_' from 86400 s. Negative and NaN durations print as zero, and infinity still gives
// a text with days.
TEST(Printers, Seconds) {
    struct {
        double seconds;
        const char* text;
        const char* clock;
    } cases[] = {
        {0, "0.000 second", "00:00"},
        {1.0, "1.000 second", "00:01"},
        {59.25, "59.250 seconds", "00:59"},
        {60, "1 minute", "01:00"},
        {3661.5, "1 hour 1 minute", "01:01:01"},
        {7322, "2 hours 2 minutes", "02:02:02"},
        {7201, "2 hours 1.000 second", "02:00:01"},
        {86400, "1 day 0.000 second", "1_00:00:00"},
        {172800, "2 days 0.000 second", "2_00:00:00"},
        {90061, "1 day 1 hour 1 minute", "1_01:01:01"},
        // estimates from a zero or broken speed print, never overflow
        {-5, "0.000 second", "00:00"},
        {std::nan(""), "0.000 second", "00:00"},
    };
    for (const auto& c : cases) {
        char buf[64];
        EXPECT_STREQ(str_seconds_text(buf, sizeof buf, c.seconds), c.text) << c.seconds;
        EXPECT_STREQ(str_seconds_clock(buf, sizeof buf, c.seconds), c.clock) << c.seconds;
    }
    char buf[64];
    EXPECT_NE(strstr(str_seconds_text(buf, sizeof buf, std::numeric_limits<double>::infinity()), " days "), nullptr);
}

// Hours are split into years of 8760, months of 720 and days of 24, so 8760+1440+48+2 gives 1 year
// 2 months 2 days 2 hours. Each part ends with a space, and the hour part is printed even when
// zero.
TEST(Printers, Hours) {
    struct {
        uint64_t hours;
        const char* want;
    } cases[] = {
        {0, "0 hour "},
        {1, "1 hour "},
        {25, "1 day 1 hour "},
        {720, "1 month 0 hour "},
        {8760 + 720 * 2 + 48 + 2, "1 year 2 months 2 days 2 hours "},
    };
    for (const auto& c : cases) {
        char buf[64];
        EXPECT_STREQ(str_hours_text(c.hours, buf, sizeof buf), c.want) << c.hours;
    }
}

// kind chooses which of u and d the test compares.
struct number_case {
    const char* text;
    int base;
    uint32_t kind;
    uint64_t u;  // kind int
    double d;    // kind float
};

// str_parse_all_number reads the number at the start of the text and ignores the rest. In base 10
// a leading 0 means octal, and 0x and 0b override the base. The integer suffixes u and l are taken
// in limited combinations. A fraction or exponent (e, or p after hex or binary digits) makes a
// float. Anything unusable, overflow past 64 bits included, gives kind int with value 0, and 1023
// characters parse while 1024 do not.
TEST(ParseNumber, Table) {
    log_capture quiet;  // the over-long text logs a dbg line
    const std::string ones1024(1024, '1');
    const std::string octal1023 = std::string(1022, '0') + "1";
    const number_case cases[] = {
        {"0", 10, NUM_KIND_INT, 0, 0},
        {"42", 10, NUM_KIND_INT, 42, 0},
        {"09", 10, NUM_KIND_INT, 0, 0},
        {"0777", 10, NUM_KIND_INT, 511, 0},
        {"017", 10, NUM_KIND_INT, 15, 0},
        {"017", 16, NUM_KIND_INT, 23, 0},
        {"0x10", 10, NUM_KIND_INT, 16, 0},
        {"0X10", 16, NUM_KIND_INT, 16, 0},
        {"0b101", 10, NUM_KIND_INT, 5, 0},
        {"0B101", 16, NUM_KIND_INT, 5, 0},
        {"0b", 16, NUM_KIND_INT, 0, 0},
        {"1e3", 10, NUM_KIND_FLOAT, 0, 1000.0},
        {"1e3", 16, NUM_KIND_INT, 0x1e3, 0},
        {"12abc", 10, NUM_KIND_INT, 12, 0},
        {"123ul", 10, NUM_KIND_INT, 123, 0},
        {"123LU", 10, NUM_KIND_INT, 123, 0},
        {"1lul", 10, NUM_KIND_INT, 1, 0},
        {"ffu", 16, NUM_KIND_INT, 255, 0},
        {"1uu", 10, NUM_KIND_INT, 0, 0},
        {"1lll", 10, NUM_KIND_INT, 0, 0},
        {"1.5", 10, NUM_KIND_FLOAT, 0, 1.5},
        {".5", 10, NUM_KIND_FLOAT, 0, 0.5},
        {"017.5", 10, NUM_KIND_FLOAT, 0, 17.5},
        {"1.5e-3x", 10, NUM_KIND_FLOAT, 0, 1.5e-3},
        {"1e-999", 10, NUM_KIND_FLOAT, 0, 0.0},
        {"1e999", 10, NUM_KIND_INT, 0, 0},
        {"1e", 10, NUM_KIND_INT, 0, 0},
        {"1e+", 10, NUM_KIND_INT, 0, 0},
        {".", 10, NUM_KIND_INT, 0, 0},
        {"0x1.8p1", 16, NUM_KIND_FLOAT, 0, 3.0},
        {"0x1.8p1", 10, NUM_KIND_FLOAT, 0, 3.0},
        {"0x1p-1", 16, NUM_KIND_FLOAT, 0, 0.5},
        {".8p1", 16, NUM_KIND_FLOAT, 0, 1.0},
        {"0b1.1p0", 10, NUM_KIND_FLOAT, 0, 1.5},
        {"0x1000000000000000000p0", 16, NUM_KIND_FLOAT, 0, std::ldexp(1.0, 72)},
        {"0x1p99999", 16, NUM_KIND_INT, 0, 0},
        {"0x1p", 16, NUM_KIND_INT, 0, 0},
        {"ffffffffffffffff", 16, NUM_KIND_INT, UINT64_MAX, 0},
        {"18446744073709551615", 10, NUM_KIND_INT, UINT64_MAX, 0},
        // values that wrap 64 bits give 0
        {"18446744073709551616", 10, NUM_KIND_INT, 0, 0},
        {"30000000000000000000", 10, NUM_KIND_INT, 0, 0},
        {"10000000000000000", 16, NUM_KIND_INT, 0, 0},
        {"0x1000000000000000000", 16, NUM_KIND_INT, 0, 0},
        {"02000000000000000000000", 10, NUM_KIND_INT, 0, 0},
        // no number at the start
        {"", 10, NUM_KIND_INT, 0, 0},
        {"abc", 10, NUM_KIND_INT, 0, 0},
        {"g1", 16, NUM_KIND_INT, 0, 0},
        {"-1", 10, NUM_KIND_INT, 0, 0},
        {" 1", 10, NUM_KIND_INT, 0, 0},
        {"0x", 16, NUM_KIND_INT, 0, 0},
        {"0xg", 16, NUM_KIND_INT, 0, 0},
        // length limit
        {octal1023.c_str(), 10, NUM_KIND_INT, 1, 0},
        {ones1024.c_str(), 10, NUM_KIND_INT, 0, 0},
    };
    for (const auto& c : cases) {
        num_parse_result r;
        // kind and value start at 99, so each row proves that both are written.
        r.kind = 99;
        r.value.u = 99;
        // The function returns the result pointer it was given.
        ASSERT_EQ(str_parse_all_number(&r, c.text, c.base), &r);
        std::string what = std::string("text [") + c.text + "] base " + std::to_string(c.base);
        ASSERT_EQ(r.kind, c.kind) << what;
        if (c.kind == NUM_KIND_INT)
            EXPECT_EQ(r.value.u, c.u) << what;
        else
            EXPECT_EQ(r.value.d, c.d) << what;
    }
    num_parse_result r;
    str_parse_all_number(&r, nullptr, 10);
    EXPECT_EQ(r.kind, NUM_KIND_INT);
    EXPECT_EQ(r.value.u, 0u);
}

// A hex float with no exponent, or a bad character before p, is refused with exactly one debug
// line tagged "pal". Too long a number logs "number too long" once per call.
TEST(ParseNumber, DebugLines) {
    struct {
        const char* text;
        const char* line;
    } cases[] = {
        {"0x1.8", "exponent\n"},
        {"0x1.8gp1", "invalid digit\n"},
        {"0x1.8 p1", "invalid digit\n"},
    };
    for (const auto& c : cases) {
        log_capture cap(LOG2_DBG);
        num_parse_result r;
        str_parse_all_number(&r, c.text, 16);
        EXPECT_EQ(r.kind, NUM_KIND_INT) << c.text;
        EXPECT_EQ(r.value.u, 0u) << c.text;
        auto lines = cap.lines();
        ASSERT_EQ(lines.size(), 1u) << c.text;
        EXPECT_EQ(lines[0].level, LOG2_DBG);
        EXPECT_EQ(lines[0].tag, "pal");
        EXPECT_EQ(lines[0].text, c.line);
    }
    log_capture cap(LOG2_DBG);
    const std::string long_number(1024, '1');
    const std::string long_float = std::string(1022, '1') + ".5";
    // 1024 digits exceed the length limit shown in ParseNumber.Table, so both wrappers give 0 and
    // log once each.
    EXPECT_EQ(str_to_u64(long_number.c_str()), 0u);
    EXPECT_EQ(str_to_double(long_float.c_str()), 0.0);
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "number too long\n");
    EXPECT_EQ(lines[1].text, "number too long\n");
}

// str_to_u64 parses base 10 and cuts floats to integers (1.9 is 1, 1e3 is 1000). str_hex_to_u64
// uses base 16, so 1e3 is 0x1e3 = 483, and 0x1p64 is too large and gives 0. str_hex_to_int returns
// the 32 bits as signed, so ffffffff is -1. str_to_ll accepts a sign and the C prefixes.
TEST(ParseNumber, Wrappers) {
    EXPECT_EQ(str_to_u64("1.9"), 1u);
    EXPECT_EQ(str_to_u64("1e3"), 1000u);
    EXPECT_EQ(str_to_u64("1e30"), 0u);
    EXPECT_EQ(str_to_u64("017"), 15u);
    EXPECT_EQ(str_to_u64(nullptr), 0u);
    EXPECT_EQ(str_hex_to_u64("017"), 23u);
    EXPECT_EQ(str_hex_to_u64("1e3"), 483u);
    EXPECT_EQ(str_hex_to_u64("0x1.8p1"), 3u);
    EXPECT_EQ(str_hex_to_u64("0x1p64"), 0u);
    EXPECT_EQ(str_hex_to_u64("0x1p63"), 1ULL << 63);
    EXPECT_EQ(str_hex_to_u64("ffffffffffffffff"), UINT64_MAX);
    EXPECT_EQ(str_hex_to_int("ffffffff"), -1);
    EXPECT_EQ(str_hex_to_int("7fffffff"), 0x7fffffff);
    EXPECT_EQ(str_to_double("2.5"), 2.5);
    EXPECT_EQ(str_to_double("12"), 12.0);
    EXPECT_EQ(str_to_ll("-0x10"), -16);
    EXPECT_EQ(str_to_ll("010"), 8);
    EXPECT_EQ(str_to_ll(nullptr), 0);
}

// The return is the length written. A size too small keeps the lowest digits and cuts the front,
// so 1234567 in 4 bytes is "567" and in 6 bytes "4,567".
TEST(GroupedDigits, U64Sep) {
    struct {
        uint64_t value;
        size_t size;
        int sep;
        const char* want;
    } cases[] = {
        {0, 32, 1, "0"},
        {999, 32, 1, "999"},
        {1000, 32, 1, "1,000"},
        {1234567, 32, 1, "1,234,567"},
        {1234567, 32, 0, "1234567"},
        {UINT64_MAX, 32, 1, "18,446,744,073,709,551,615"},
        {1234567, 4, 1, "567"},
        {1234567, 6, 1, "4,567"},
        {1234567, 2, 0, "7"},
    };
    for (const auto& c : cases) {
        char buf[32];
        EXPECT_EQ(u64_to_text_sep(c.value, buf, c.size, c.sep), static_cast<int>(strlen(c.want))) << c.want;
        EXPECT_STREQ(buf, c.want);
    }
    char buf[4] = "abc";
    // A size of 1 leaves room for no digit: the return is 0 and the buffer is unchanged.
    EXPECT_EQ(u64_to_text_sep(5, buf, 1, 1), 0);
    EXPECT_STREQ(buf, "abc");
}

// INT64_MIN is the one value whose magnitude has no positive int64_t; the overload without a
// buffer must give the same text.
TEST(GroupedDigits, Commas) {
    struct {
        int64_t value;
        const char* want;
    } cases[] = {
        {0, "0"},
        {999, "999"},
        {1000, "1,000"},
        {-123456, "-123,456"},
        {-1234567, "-1,234,567"},
        {INT64_MAX, "9,223,372,036,854,775,807"},
        {INT64_MIN, "-9,223,372,036,854,775,808"},
    };
    for (const auto& c : cases) {
        char buf[64];
        EXPECT_STREQ(i64_to_text_commas(c.value, buf, sizeof buf), c.want);
        EXPECT_STREQ(i64_to_text_commas(c.value), c.want);
    }
    EXPECT_STREQ(int_to_text(-42), "-42");
    // INT32_MIN has the same property for int.
    EXPECT_STREQ(int_to_text(INT32_MIN), "-2147483648");
}

TEST(Versions, Compare) {
    struct {
        const char* a;
        const char* b;
        int want;
    } cases[] = {
        {"1.10", "1.9", 1},
        {"1.9", "1.10", -1},
        {"2", "2.0.0.0", 0},
        {"0.9", "0.1", 0},
        {"1.2.3.4.5", "0", 0},
        {"1.6.4", "1.5.3", 1},
        {"1.5.3", "1.5.3", 0},
        {"1..3", "1.0.3", 0},
        {"1.2beta", "1.2", 0},
        {"2.65536", "3", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(version_compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(version_to_u64("1.2.3.4"), 0x0001000200030004ULL);
    EXPECT_EQ(version_to_u64("1.2.3.4."), 0u);
    EXPECT_EQ(version_to_u64(""), 0u);
    EXPECT_EQ(version_to_u64(nullptr), 0u);
    // a part beyond 64 bits saturates instead of wrapping
    EXPECT_EQ(version_to_u64("99999999999999999999999"), UINT64_MAX << 48);
}

// The type string names one conversion per field, joined by '|', and one output pointer follows
// for each. With the fourth argument 0 the pointers come alone; with 1 each is followed by its
// size.
TEST(ScanSepNumber, StoresEachType) {
    uint64_t a = 0, c = 0;
    size_t e = 0;
    uint32_t b = 0;
    int d = 0;
    // Fields after the last type are ignored, u32 keeps the low 32 bits of 4294967297, and x64
    // parses hex, so ff is 255.
    EXPECT_EQ(str_scan_sep_number("1\t4294967297\tff\t-\t1.5k\textra", "\t", 0, "u64|u32|x64|int|size", &a, &b, &c, &d, &e),
              0);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 1u);  // cut to 32 bits
    EXPECT_EQ(c, 255u);
    EXPECT_EQ(d, 0);
    EXPECT_EQ(e, 1u);

    a = b = c = 0;
    // Each character of the separator string splits fields, so "7,8 9" gives three.
    EXPECT_EQ(str_scan_sep_number("7,8 9", ", ", 1, "u64|u32|x64", &a, sizeof a, &b, sizeof b, &c, sizeof c), 0);
    EXPECT_EQ(a, 7u);
    EXPECT_EQ(b, 8u);
    EXPECT_EQ(c, 9u);
}

// Two fields for three types fail before anything is stored: errno comes from
// VERR_INVALID_PARAMETER, a keeps 5, and one error line gives both counts.
TEST(ScanSepNumber, FewerFields) {
    log_capture cap;
    uint64_t a = 5, b = 5, c = 5;
    errno = 0;
    EXPECT_EQ(str_scan_sep_number("1\t2", "\t", 0, "u64|u64|u64", &a, &b, &c), -1);
    EXPECT_EQ(errno, verr_2_posix(VERR_INVALID_PARAMETER));
    EXPECT_EQ(a, 5u);
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LOG2_ERR);
    EXPECT_EQ(lines[0].tag, "pal");
    EXPECT_EQ(lines[0].text, "error: 2 < 3\n");
}

// float is not a known type. Fields are stored left to right, so the first one is written before
// the second fails.
TEST(ScanSepNumber, BadTypeOrPointer) {
    uint64_t a = 0, b = 5;
    errno = 0;
    EXPECT_EQ(str_scan_sep_number("1\t2", "\t", 0, "u64|float", &a, &b), -1);
    EXPECT_EQ(errno, verr_2_posix(VERR_INVALID_PARAMETER));
    EXPECT_EQ(a, 1u);  // stored before the failure
    EXPECT_EQ(b, 5u);

    errno = 0;
    // A null pointer for a field is refused the same way.
    EXPECT_EQ(str_scan_sep_number("1\t2", "\t", 0, "u64|u64", &a, static_cast<uint64_t*>(nullptr)), -1);
    EXPECT_EQ(errno, verr_2_posix(VERR_INVALID_PARAMETER));
}

// In the form with sizes, each size must equal the size of its type. A mismatch fails an assertion
// that is logged with its expression, and nothing is stored.
TEST(ScanSepNumber, LengthMismatch) {
    struct {
        const char* type;
        size_t len;
        const char* expr;
    } cases[] = {
        {"u64", 4, "vlen==sizeof(uint64_t)"},
        {"x64", 4, "vlen==sizeof(uint64_t)"},
        {"size", 4, "vlen==sizeof(size_t)"},
        {"int", 8, "vlen==sizeof(int)"},
        {"u32", 8, "vlen==sizeof(uint32_t)"},
    };
    for (const auto& c : cases) {
        log_capture cap;
        uint64_t v = 5;
        EXPECT_EQ(str_scan_sep_number("1", "\t", 1, c.type, &v, c.len), -1) << c.type;
        EXPECT_EQ(v, 5u);
        EXPECT_TRUE(cap.contains(std::string(c.expr) + "]: assert failed")) << c.type << ": " << cap.all();
    }
}

}  // namespace
