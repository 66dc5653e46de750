// The excerpts that failed checks show of long texts: bounded, with both
// ends and the size, and the place where two long texts part.
#include <gtest/gtest.h>

#include <string>

#include "support/excerpt.h"

namespace {

// Long texts are shown by their ends and their size; short ones whole.
TEST(Excerpt, LongTextsShowTheirEndsAndSize) {
    EXPECT_EQ(excerpt("short"), "short");
    const std::string edge(k_excerpt_edge, 'h');
    EXPECT_EQ(excerpt(edge + edge), edge + edge) << "twice the edge is shown whole";
    std::string big(50u << 20, 'm');
    big.replace(0, 5, "HEAD:");
    big.replace(big.size() - 5, 5, ":TAIL");
    const std::string e = excerpt(big);
    EXPECT_LT(e.size(), 2 * k_excerpt_edge + 100);
    EXPECT_EQ(e.rfind("HEAD:", 0), 0u);
    EXPECT_EQ(e.substr(e.size() - 5), ":TAIL");
    EXPECT_NE(e.find("[... 52428800 bytes in all, " + std::to_string(big.size() - 2 * k_excerpt_edge) +
                     " of them left out here ...]"),
              std::string::npos)
        << excerpt(e, 200);
}

// Bytes that a report cannot carry as they are show as \xNN: control
// bytes, binary data, UTF-8 sequences cut short or not allowed. Text, line
// breaks, tabs and whole UTF-8 characters stay.
TEST(Excerpt, BinaryBytesShowAsHex) {
    struct shown_case {
        std::string bytes;
        std::string shown;
    };
    const shown_case cases[] = {
        {"line\n\tnext", "line\n\tnext"},
        {std::string("a\0\x01\x1b[0m\x7f", 8), "a\\x00\\x01\\x1b[0m\\x7f"},
        {"caf\xc3\xa9 \xce\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xce\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\xc3", "\\xc3"},                          // cut short
        {"\xff\xfe\xc0\xaf", "\\xff\\xfe\\xc0\\xaf"},  // never in UTF-8, an overlong form
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},          // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
    };
    for (const shown_case& c : cases) EXPECT_EQ(excerpt(c.bytes), c.shown);
    // A failed comparison of binary data carries only such bytes.
    std::string a(100000, '\0'), b = a;
    for (size_t i = 0; i < a.size(); ++i) a[i] = b[i] = static_cast<char>(i * 7);
    b[50000] ^= 1;
    const std::string msg = same_text(a, b).message();
    EXPECT_EQ(excerpt_shown(msg), msg);
    EXPECT_NE(msg.find("part at byte 50000"), std::string::npos) << excerpt(msg, 200);
}

// A failed comparison of two long texts names the byte where they part and
// shows a bounded part of each from just before it.
TEST(Excerpt, SameTextTellsWhereLongTextsPart) {
    EXPECT_TRUE(same_text("", ""));
    const std::string a(30u << 20, 'a');
    std::string b = a;
    b[20u << 20] = 'B';
    EXPECT_TRUE(same_text(a, a));
    const ::testing::AssertionResult r = same_text(a, b);
    ASSERT_FALSE(r);
    const std::string msg = r.message();
    EXPECT_LT(msg.size(), 6 * k_excerpt_edge);
    EXPECT_NE(msg.find("the texts part at byte 20971520 (31457280 bytes got, 31457280 bytes wanted)"), std::string::npos)
        << excerpt(msg, 300);
    EXPECT_NE(msg.find(std::string(200, 'a') + "B"), std::string::npos) << "the wanted text from before the byte";
    const ::testing::AssertionResult shorter = same_text(a.substr(0, 10), a);
    ASSERT_FALSE(shorter);
    EXPECT_NE(std::string(shorter.message()).find("part at byte 10 (10 bytes got, 31457280 bytes wanted)"),
              std::string::npos)
        << shorter.message();
}

}  // namespace
