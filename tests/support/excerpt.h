// Bounded excerpts of long texts for the messages of failed checks. What a
// process printed or a file holds may run to hundreds of megabytes (a copy
// of the input on standard output, say); a failure that showed it whole
// would bury the report, and the XML report with it, under it. Every message
// of a failed check that shows such a text shows excerpt(text) instead; a
// comparison of two such texts uses same_text, which shows where they part.
// Binary bytes, which would make the XML report unreadable, show as \xNN.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

// How many bytes of each end of a long text an excerpt keeps.
inline constexpr size_t k_excerpt_edge = 4096;

// The bytes as a message may carry them, also in the XML report: printable
// ASCII, line breaks, tabs and whole UTF-8 sequences as they are; any other
// byte (a control byte, binary data, a sequence cut short) as \xNN.
inline std::string excerpt_shown(std::string_view text) {
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string s;
    s.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c >= 0x20 && c < 0x7f) || c == '\n' || c == '\t') {
            s += static_cast<char>(c);
            ++i;
            continue;
        }
        // A UTF-8 sequence of 2 to 4 bytes that a reader takes as one character.
        const size_t n = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
        bool whole = n != 0 && i + n <= text.size();
        for (size_t k = 1; whole && k < n; ++k) whole = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
        if (whole && n == 3) {
            const auto c1 = static_cast<unsigned char>(text[i + 1]);
            whole = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0);  // no overlong form, no surrogate
        }
        if (whole && n == 4) {
            const auto c1 = static_cast<unsigned char>(text[i + 1]);
            whole = !(c == 0xf0 && c1 < 0x90) && !(c == 0xf4 && c1 >= 0x90);  // no overlong form, none past U+10FFFF
        }
        if (whole) {
            s.append(text.substr(i, n));
            i += n;
            continue;
        }
        s += "\\x";
        s += k_hex[c >> 4];
        s += k_hex[c & 0xf];
        ++i;
    }
    return s;
}

// The text when it is at most 2 x edge bytes long; else its first and last
// edge bytes around a line that gives its size:
//   <first edge bytes>
//   [... 12345678 bytes in all, 12337486 of them left out here ...]
//   <last edge bytes>
// Either way shown as excerpt_shown shows bytes.
inline std::string excerpt(std::string_view text, size_t edge = k_excerpt_edge) {
    if (text.size() <= 2 * edge) return excerpt_shown(text);
    std::string s = excerpt_shown(text.substr(0, edge));
    s += "\n[... " + std::to_string(text.size()) + " bytes in all, " + std::to_string(text.size() - 2 * edge) +
         " of them left out here ...]\n";
    s += excerpt_shown(text.substr(text.size() - edge));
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
