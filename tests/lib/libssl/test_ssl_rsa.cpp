/*
 * Tests the library's PKCS#1 v1.5 RSA helpers (public and private encrypt and decrypt) on a
 * 2048-bit key loaded through mbedtls, with openssl pkeyutl as the independent side. The fixture
 * parses the key for each test and keeps the RSA context and its modulus length k. raw_private and
 * raw_public apply the bare key operation, so tests can inspect padded blocks or build their own.
 * The tests cover interoperation in both directions, random non-zero encryption padding, size
 * limits, and refusal of malformed blocks or the wrong block type.
 */
#include <gtest/gtest.h>

#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

#include <cstring>
#include <string>
#include <vector>

#include "libssl/ssl_rsa.h"
#include "support/ci.h"
#include "support/proc.h"
#include "tls_test_util.h"

using namespace tls_test;

namespace {

using bytes = std::vector<uint8_t>;

// The test key (2048 bits, k = 256), loaded with the library; openssl
// pkeyutl on the same key file is the independent side.
struct rsa_fixture : ::testing::Test {
    // The test gives up if openssl could not make the key. k must be 256, because the limits
    // below, such as k - 11, are derived from it.
    void SetUp() override {
        TEST_REQUIRE(test_keys().ok, "openssl is missing");
        mbedtls_pk_init(&pk);
        ASSERT_EQ(mbedtls_pk_parse_keyfile(&pk, test_keys().key().c_str(), nullptr), 0);
        rsa = mbedtls_pk_rsa(pk);
        k = mbedtls_rsa_get_len(rsa);
        ASSERT_EQ(k, 256u);
    }
    // Releases the parsed key. rsa points into pk, so it must not be used after this.
    void TearDown() override { mbedtls_pk_free(&pk); }

    // Runs openssl pkeyutl with the given operation over data.
    bytes pkeyutl(const std::string& op, const bytes& data) {
        // Input and output pass through files in the fixture's temporary directory, which are
        // overwritten on each call. The pkcs1 padding mode matches the library's helpers.
        write_file(dir.file("in"), std::string(data.begin(), data.end()));
        proc_result r = run_proc({"openssl", "pkeyutl", op, "-inkey", test_keys().key(), "-in", dir.file("in"),
                                  "-out", dir.file("out"), "-pkeyopt", "rsa_padding_mode:pkcs1"});
        EXPECT_EQ(r.status, 0) << op << ": " << r.err;
        std::string out = read_file(dir.file("out"));
        return bytes(out.begin(), out.end());
    }
    // The raw block under a ciphertext or signature.
    bytes raw_private(const bytes& in) {
        // Both buffers must be k bytes long, because the bare mbedtls operations read and write
        // exactly the modulus length.
        bytes out(k);
        // mbedtls uses the random callback for blinding in the private-key operation.
        EXPECT_EQ(mbedtls_rsa_private(rsa, rsa_rand_cb, nullptr, in.data(), out.data()), 0);
        return out;
    }
    bytes raw_public(const bytes& in) {
        bytes out(k);
        EXPECT_EQ(mbedtls_rsa_public(rsa, in.data(), out.data()), 0);
        return out;
    }

    temp_dir dir;
    mbedtls_pk_context pk;
    mbedtls_rsa_context* rsa = nullptr;
    size_t k = 0;
};

// Reproducible bytes i * 13 + 1 truncated to 8 bits: 1, 14, 27, 40, and so on, for any length.
bytes sample(size_t n) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + 1);
    return b;
}

TEST_F(rsa_fixture, InteroperatesWithOpenssl) {
    // k - 11 is the largest PKCS#1 v1.5 payload: 245 bytes for k = 256, after two header bytes, at
    // least eight padding bytes and the separator.
    for (size_t n : {size_t{0}, size_t{1}, size_t{36}, size_t{100}, k - 11}) {
        SCOPED_TRACE(n);
        const bytes data = sample(n);
        bytes enc(k), dec(k);
        // Ours to theirs.
        ASSERT_EQ(rsa_pkcs1_public_encrypt(rsa, data.data(), n, enc.data(), enc.size()), static_cast<int>(k));
        EXPECT_EQ(pkeyutl("-decrypt", enc), data);
        // private_encrypt makes a signature-type block, which openssl recovers with
        // -verifyrecover.
        ASSERT_EQ(rsa_pkcs1_private_encrypt(rsa, data.data(), n, enc.data(), enc.size()), static_cast<int>(k));
        EXPECT_EQ(pkeyutl("-verifyrecover", enc), data);
        // Theirs to ours.
        if (n == 0) continue;  // openssl refuses empty input
        bytes theirs = pkeyutl("-encrypt", data);
        // Decrypts return the payload length n, and only the first n bytes of dec are compared.
        ASSERT_EQ(rsa_pkcs1_private_decrypt(rsa, theirs.data(), theirs.size(), dec.data(), dec.size()),
                  static_cast<int>(n));
        EXPECT_EQ(bytes(dec.begin(), dec.begin() + static_cast<long>(n)), data);
        if (n > 64) continue;  // openssl signs no more than a digest's length
        theirs = pkeyutl("-sign", data);
        ASSERT_EQ(rsa_pkcs1_public_decrypt(rsa, theirs.data(), theirs.size(), dec.data(), dec.size()),
                  static_cast<int>(n));
        EXPECT_EQ(bytes(dec.begin(), dec.begin() + static_cast<long>(n)), data);
    }
}

TEST_F(rsa_fixture, EncryptionPaddingIsRandomAndNonZero) {
    const bytes data = sample(16);
    bytes a(k), b(k);
    ASSERT_EQ(rsa_pkcs1_public_encrypt(rsa, data.data(), data.size(), a.data(), a.size()), static_cast<int>(k));
    ASSERT_EQ(rsa_pkcs1_public_encrypt(rsa, data.data(), data.size(), b.data(), b.size()), static_cast<int>(k));
    // Two encryptions of the same data differ because the padding is random.
    EXPECT_NE(a, b);
    // Undoing the encryption with the bare private operation exposes the padded block.
    bytes block = raw_private(a);
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(block[1], 2);
    // For k = 256 and 16 data bytes the separator is at index 239. Bytes 2 to 238 are the 237
    // padding bytes, each required to be non-zero, and the data fills bytes 240 to 255.
    const size_t sep = k - data.size() - 1;
    for (size_t i = 2; i < sep; ++i) ASSERT_NE(block[i], 0) << i;
    EXPECT_EQ(block[sep], 0);
}

TEST_F(rsa_fixture, SizeLimits) {
    const bytes data = sample(k);
    bytes out(k), small(k - 1);
    // k - 10 = 246 bytes is one over the limit, and both block types refuse it.
    EXPECT_EQ(rsa_pkcs1_public_encrypt(rsa, data.data(), k - 10, out.data(), out.size()), -1);
    EXPECT_EQ(rsa_pkcs1_private_encrypt(rsa, data.data(), k - 10, out.data(), out.size()), -1);
    // An output of k - 1 bytes cannot hold the k-byte block.
    EXPECT_EQ(rsa_pkcs1_public_encrypt(rsa, data.data(), 5, small.data(), small.size()), -1);
    ASSERT_EQ(rsa_pkcs1_public_encrypt(rsa, data.data(), 5, out.data(), out.size()), static_cast<int>(k));
    bytes dec(5);
    EXPECT_EQ(rsa_pkcs1_private_decrypt(rsa, out.data(), k - 1, dec.data(), dec.size()), -1);  // not k bytes
    EXPECT_EQ(rsa_pkcs1_private_decrypt(rsa, out.data(), k, dec.data(), 4), -1);  // data does not fit
    // An output of exactly 5 bytes is enough, and the decrypt returns the payload length.
    EXPECT_EQ(rsa_pkcs1_private_decrypt(rsa, out.data(), k, dec.data(), 5), 5);
}

TEST_F(rsa_fixture, MalformedBlocksAndTheOtherTypeAreRefused) {
    // Hand-made blocks, put through the key operation that each decrypt undoes.
    auto block = [&](uint8_t type, size_t pad, uint8_t fill) {
        // The 0x41 fill keeps the payload non-zero. With pad = 8 the separator falls at index 10,
        // leaving k - 11 = 245 payload bytes.
        bytes b(k, 0x41);
        b[0] = 0;
        b[1] = type;
        for (size_t i = 0; i < pad; ++i) b[2 + i] = fill;
        b[2 + pad] = 0;
        return b;
    };
    bytes out(k);
    // Type 1 blocks need 0xFF padding and are read by public_decrypt; type 2 blocks need non-zero
    // padding and are read by private_decrypt. Each failing row breaks one rule: the wrong decrypt
    // for the type, fewer than eight padding bytes, a wrong fill byte, no separator, or type 3.
    const struct {
        const char* what;
        bytes b;
        bool as_signature;  // public_decrypt (else private_decrypt)
        // The expected return value: the payload length, or -1.
        int want;
    } rows[] = {
        {"signature block", block(1, 8, 0xFF), true, static_cast<int>(k - 11)},
        {"encryption block", block(2, 8, 0x37), false, static_cast<int>(k - 11)},
        {"encryption block as signature", block(2, 8, 0xFF), true, -1},
        {"signature block as encryption", block(1, 8, 0xFF), false, -1},
        {"seven padding bytes", block(1, 7, 0xFF), true, -1},
        {"seven padding bytes, type 2", block(2, 7, 0x37), false, -1},
        {"padding byte not 0xFF", [&] { bytes b = block(1, 8, 0xFF); b[5] = 0xFE; return b; }(), true, -1},
        {"no separator", [&] { bytes b(k, 0x37); b[0] = 0; b[1] = 2; return b; }(), false, -1},
        {"unknown block type", [&] { bytes b = block(1, 8, 0xFF); b[1] = 3; return b; }(), true, -1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.as_signature) {
            // Applying the private operation makes a signature, which the public operation inside
            // public_decrypt undoes.
            bytes s = raw_private(r.b);
            EXPECT_EQ(rsa_pkcs1_public_decrypt(rsa, s.data(), k, out.data(), out.size()), r.want);
        } else {
            // Applying the public operation makes a ciphertext, which private_decrypt undoes with
            // the private key.
            bytes c = raw_public(r.b);
            EXPECT_EQ(rsa_pkcs1_private_decrypt(rsa, c.data(), k, out.data(), out.size()), r.want);
        }
    }
}

}  // namespace
