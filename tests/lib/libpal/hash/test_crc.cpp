/*
 * Checks the library's CRC-8, CRC-16, CRC-32, CRC-32C and CRC-64 against the catalogue check
 * values of "123456789" and against bit-by-bit reference forms defined here, over several lengths
 * and initial values. Each hash takes the previous result as its initial value, so a message fed
 * in two calls must give the one-call result. The 16-bit form keeps its register byte-exchanged,
 * so it is compared through swap16. Null data must be refused with a logged failed check.
 */
#include "libpal/hash/crc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "support/log_capture.h"

namespace {

// Exchanges the two low bytes and drops the rest, e.g. 0x12AB gives 0xAB12.
uint16_t swap16(uint32_t v) { return static_cast<uint16_t>(((v >> 8) & 0xff) | ((v & 0xff) << 8)); }

// Bit-by-bit CRC-16/0x8005, most significant bit first, no reflection, no
// final XOR (the UMTS variant when init is 0).
uint16_t crc16_msb_bitwise(const uint8_t* p, size_t n, uint16_t init) {
    uint16_t r = init;
    for (size_t i = 0; i < n; i++) {
        // The byte enters the high half, because the register shifts out its top bit first.
        r ^= static_cast<uint16_t>(p[i] << 8);
        // A set top bit means the shifted register holds a multiple of x^16 too many, so the
        // polynomial's low bits are XORed back in.
        for (int b = 0; b < 8; b++) r = (r & 0x8000) ? static_cast<uint16_t>((r << 1) ^ 0x8005) : static_cast<uint16_t>(r << 1);
    }
    return r;
}

TEST(Crc16, CheckValueOfTheNineDigits) {
    EXPECT_EQ(hash_crc16("123456789", 9, 0), 0xE8FE);
    // The reference gives 0xFEE8, the library's 0xE8FE with its bytes exchanged; with init 0 the
    // exchange of the start value does nothing.
    EXPECT_EQ(crc16_msb_bitwise(reinterpret_cast<const uint8_t*>("123456789"), 9, 0), 0xFEE8);
}

TEST(Crc16, EmptyInputGivesTheInitialValue) {
    EXPECT_EQ(hash_crc16("", 0, 0), 0);
    // With length 0 and no data nothing is read, so the initial value comes back unchanged.
    EXPECT_EQ(hash_crc16(nullptr, 0, 0x1234), 0x1234);
}

// The register holds its bytes exchanged: the result is the plain
// CRC-16/0x8005 of the exchanged initial value, exchanged again.
TEST(Crc16, EqualsTheByteExchangedPlainCrc) {
    std::vector<uint8_t> data(300);
    uint32_t x = 0x9e3779b9;
    for (auto& b : data) {
        // Each step keeps the top byte of a fixed linear congruential sequence, so every run sees
        // the same data.
        x = x * 1664525 + 1013904223;
        b = static_cast<uint8_t>(x >> 24);
    }
    for (size_t len : {size_t{1}, size_t{2}, size_t{16}, size_t{255}, size_t{300}}) {
        for (uint32_t init : {0x0000u, 0x0001u, 0xFFFFu, 0xA55Au}) {
            SCOPED_TRACE(testing::Message() << "len=" << len << " init=" << init);
            // For init 0x0001 the reference starts from 0x0100 and its result is exchanged back
            // before the comparison.
            uint16_t expect = swap16(crc16_msb_bitwise(data.data(), len, swap16(init)));
            EXPECT_EQ(hash_crc16(data.data(), len, init), expect);
        }
    }
}

TEST(Crc16, SplitInputContinuesFromThePreviousResult) {
    const char* text = "the quick brown fox jumps over the lazy dog";
    size_t n = strlen(text);
    int32_t whole = hash_crc16(text, n, 0);
    int32_t first = hash_crc16(text, 10, 0);
    // The 10-byte result, passed back as the initial value, takes the place of the register before
    // the next byte.
    EXPECT_EQ(hash_crc16(text + 10, n - 10, static_cast<uint32_t>(first)), whole);
}

TEST(Crc16, MissingDataIsAFailedCheck) {
    log_capture cap;
    EXPECT_EQ(hash_crc16(nullptr, 4, 0), 0);
    EXPECT_TRUE(cap.contains("expr[data]: assert failed"));
}

// The catalogue check values of the nine ASCII digits, from 0.
TEST(Crc, CheckValuesOfTheNineDigits) {
    const char* d = "123456789";
    EXPECT_EQ(hash_crc8(d, 9, 0) & 0xff, 0xF4u);
    EXPECT_EQ(hash_crc32(d, 9, 0), 0xCBF43926u);
    EXPECT_EQ(hash_crc32c(d, 9, 0), 0xE3069283u);
    EXPECT_EQ(hash_crc64(d, 9, 0), 0xE9C6D914C4B8D9CAull);
}

// Bit-by-bit forms of the same definitions, for inputs the catalogue does
// not list: different initial values, every byte value, odd lengths.
uint8_t crc8_bitwise(const uint8_t* p, size_t n, uint8_t r) {
    for (size_t i = 0; i < n; i++) {
        r ^= p[i];
        for (int b = 0; b < 8; b++) r = (r & 0x80) ? static_cast<uint8_t>((r << 1) ^ 0x07) : static_cast<uint8_t>(r << 1);
    }
    return r;
}

uint32_t crc32_bitwise(const uint8_t* p, size_t n, uint32_t crc, uint32_t poly = 0xEDB88320u) {
    // Complemented on entry and exit, so a finished result passed back as crc restores the running
    // register.
    uint32_t r = ~crc;
    for (size_t i = 0; i < n; i++) {
        r ^= p[i];
        for (int b = 0; b < 8; b++) r = (r & 1) ? (r >> 1) ^ poly : r >> 1;
    }
    return ~r;
}

// Jones's polynomial 0xAD93D23594C935A9, reflected through bit reversal.
uint64_t crc64_bitwise(const uint8_t* p, size_t n, uint64_t r) {
    uint64_t poly = 0;
    for (int b = 0; b < 64; b++)
        if (0xAD93D23594C935A9ull >> b & 1) poly |= 1ull << (63 - b);
    for (size_t i = 0; i < n; i++) {
        r ^= p[i];
        for (int b = 0; b < 8; b++) r = (r & 1) ? (r >> 1) ^ poly : r >> 1;
    }
    return r;
}

TEST(Crc, TablesAgreeWithTheBitwiseDefinitions) {
    std::vector<uint8_t> data(777);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 131 + (i >> 3));
    for (size_t len : {size_t{1}, size_t{7}, size_t{256}, size_t{777}}) {
        // Each width takes only its own low bits: 0x0123456789ABCDEF is 0xEF for CRC-8 and
        // 0x89ABCDEF for the 32-bit forms.
        for (uint64_t init : {0x0ull, 0x5Aull, 0xFFFFFFFFull, 0x0123456789ABCDEFull}) {
            SCOPED_TRACE(testing::Message() << "len=" << len << " init=" << init);
            EXPECT_EQ(hash_crc8(data.data(), static_cast<int64_t>(len), static_cast<int32_t>(init & 0xff)),
                      crc8_bitwise(data.data(), len, static_cast<uint8_t>(init)));
            EXPECT_EQ(hash_crc32(data.data(), len, static_cast<uint32_t>(init)),
                      crc32_bitwise(data.data(), len, static_cast<uint32_t>(init)));
            EXPECT_EQ(hash_crc32c(data.data(), len, static_cast<uint32_t>(init)),
                      crc32_bitwise(data.data(), len, static_cast<uint32_t>(init), 0x82F63B78u));
            EXPECT_EQ(hash_crc64(data.data(), len, init), crc64_bitwise(data.data(), len, init));
        }
    }
}

TEST(Crc, Crc8OfASmallRecord) {
    const uint8_t rec[4] = {0x00, 0x01, 0x00, 0x00};
    EXPECT_EQ(hash_crc8(rec, 4, 0), 0x6Bu);
}

TEST(Crc, Crc32ContinuesFromAPreviousResult) {
    uint32_t first = hash_crc32("12345", 5, 0);
    EXPECT_EQ(hash_crc32("6789", 4, first), 0xCBF43926u);
    // An empty continuation leaves the previous result as it is.
    EXPECT_EQ(hash_crc32("", 0, first), first);
    uint32_t first_c = hash_crc32c("12345", 5, 0);
    EXPECT_EQ(hash_crc32c("6789", 4, first_c), 0xE3069283u);
    uint64_t first64 = hash_crc64("12345", 5, 0);
    EXPECT_EQ(hash_crc64("6789", 4, first64), 0xE9C6D914C4B8D9CAull);
}

TEST(Crc, MissingDataIsAFailedCheck) {
    log_capture cap;
    EXPECT_EQ(hash_crc8(nullptr, 4, 0x33), 0u);
    EXPECT_TRUE(cap.contains("expr[data]: assert failed")) << cap.all();
    // Unlike CRC-8 above, which gives 0, the wider forms are expected to return the initial value
    // for null data.
    EXPECT_EQ(hash_crc32(nullptr, 4, 0x1234), 0x1234u);
    EXPECT_EQ(hash_crc64(nullptr, 4, 77), 77u);
    EXPECT_EQ(hash_crc32(nullptr, 0, 0x1234), 0x1234u) << "no bytes, nothing to read";
}

}  // namespace
