// Bounded excerpts of long texts for the messages of failed checks. What a
// process printed or a file holds may run to hundreds of megabytes (a copy
// of the input on standard output, say); a failure that showed it whole
// would bury the report, and the XML report with it, under it. Every message
// of a failed check that shows such a text shows excerpt(text) instead; a
// comparison of two such texts uses same_text, which shows where they part.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

// How many bytes of each end of a long text an excerpt keeps.
inline constexpr size_t k_excerpt_edge = 4096;

// The text as it is when it is at most 2 x edge bytes long; else its first
// and last edge bytes around a line that gives its size:
//   <first edge bytes>
//   [... 12345678 bytes in all, 12337486 of them left out here ...]
//   <last edge bytes>
inline std::string excerpt(std::string_view text, size_t edge = k_excerpt_edge) {
    if (text.size() <= 2 * edge) return std::string(text);
    std::string s(text.substr(0, edge));
    s += "\n[... " + std::to_string(text.size()) + " bytes in all, " + std::to_string(text.size() - 2 * edge) +
         " of them left out here ...]\n";
    s += text.substr(text.size() - edge);
    return s;
}

// Whether got and want are the same text; else a failure that gives both
// sizes, the first byte where they part, and an excerpt of each from a
// little before that byte to its end.
inline ::testing::AssertionResult same_text(std::string_view got, std::string_view want) {
    if (got == want) return ::testing::AssertionSuccess();
    const auto parted = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    const size_t at = static_cast<size_t>(parted.first - got.begin());
    const size_t from = at - std::min<size_t>(at, 256);
    auto around = [&](std::string_view t) {
        std::string s = from ? "[... " + std::to_string(from) + " bytes that agree ...]\n" : std::string();
        return s + excerpt(t.substr(std::min(from, t.size())));
    };
    return ::testing::AssertionFailure() << "the texts part at byte " << at << " (" << got.size() << " bytes got, "
                                         << want.size() << " bytes wanted)\ngot:\n"
                                         << around(got) << "\nwanted:\n"
                                         << around(want);
}
