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
