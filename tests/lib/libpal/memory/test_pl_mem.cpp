/*
 * Checks the pl_ memory wrappers against the process-wide counters read by pl_mem_stat_get: the
 * live block count and byte total, the largest request, and the peaks of count and bytes. The
 * counters cover the whole process, so tests take a snapshot before and after and compare the
 * differences. Each block goes back through the freeing call of its family: pl_free for pl_malloc,
 * pl_calloc, pl_realloc, pl_strdup, pl_strndup and os_asprintf results, and pl_aligned_free for
 * pl_aligned_alloc and pl_big_alloc. Refused requests must return null, log, and leave the
 * counters unchanged.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libpal/memory/pl_mem.h"
#include "libpal/string/text_buf.h"
#include "support/log_capture.h"

namespace {

// Holds only for a power-of-two a: for 16 the mask is 15, so the low four address bits must be
// zero.
bool aligned(const void* p, uintptr_t a) { return (reinterpret_cast<uintptr_t>(p) & (a - 1)) == 0; }

TEST(PlMem, CountersReturnToBaselineAndPeaksRise) {
    pl_mem_stat before = pl_mem_stat_get();
    void* p = pl_malloc(100);
    ASSERT_NE(p, nullptr);
    pl_mem_stat mid = pl_mem_stat_get();
    EXPECT_EQ(mid.malloc_count, before.malloc_count + 1);
    EXPECT_EQ(mid.malloc_bytes, before.malloc_bytes + 100);
    // After this allocation the peaks are at least the current values, and the largest request is
    // at least 100.
    EXPECT_GE(mid.malloc_max_size, 100u);
    EXPECT_GE(mid.malloc_max_count, mid.malloc_count);
    EXPECT_GE(mid.malloc_max_bytes, mid.malloc_bytes);
    pl_free(p);
    pl_mem_stat after = pl_mem_stat_get();
    EXPECT_EQ(after.malloc_count, before.malloc_count);
    EXPECT_EQ(after.malloc_bytes, before.malloc_bytes);
    // A null pointer is accepted.
    pl_free(nullptr);
}

TEST(PlMem, EveryBlockKeeps16ByteAlignment) {
    std::vector<void*> blocks;
    // Zero-byte and odd sizes also get a non-null block aligned to 16.
    for (size_t n : {0, 1, 3, 4, 7, 15, 16, 17, 100, 4095, 65537}) {
        void* p = pl_malloc(n);
        ASSERT_NE(p, nullptr) << n;
        EXPECT_TRUE(aligned(p, 16)) << n;
        memset(p, 0xAB, n);
        blocks.push_back(p);
    }
    for (void* p : blocks) pl_free(p);
}

TEST(PlMem, ReallocNeverShrinksZeroFreesGrowCopies) {
    auto* p = static_cast<unsigned char*>(pl_malloc(100));
    for (int i = 0; i < 100; ++i) p[i] = static_cast<unsigned char>(i);
    // A smaller size keeps the block in place and returns the same pointer.
    EXPECT_EQ(pl_realloc(p, 50), p);
    auto* q = static_cast<unsigned char*>(pl_realloc(p, 200));
    ASSERT_NE(q, nullptr);
    // Growing keeps the first 100 bytes.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(q[i], i);
    pl_mem_stat before = pl_mem_stat_get();
    // Size 0 frees the block: the call returns null and the live count drops by one.
    EXPECT_EQ(pl_realloc(q, 0), nullptr);
    EXPECT_EQ(pl_mem_stat_get().malloc_count, before.malloc_count - 1);
    // A null block with a size acts as a fresh allocation.
    void* r = pl_realloc(nullptr, 64);
    EXPECT_NE(r, nullptr);
    pl_free(r);
}

TEST(PlMem, CallocZeroesAndStrdupCopies) {
    auto* p = static_cast<unsigned char*>(pl_calloc(10, 10));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], 0);
    pl_free(p);
    char* s = pl_strdup("abc");
    EXPECT_STREQ(s, "abc");
    pl_free(s);
    EXPECT_EQ(pl_strdup(nullptr), nullptr);
    char* n = pl_strndup("abcdef", 3);
    EXPECT_STREQ(n, "abc");
    pl_free(n);
    // pl_strnlen stops at the limit 4 or at the terminator, whichever comes first.
    EXPECT_EQ(pl_strnlen("abcdef", 4), 4u);
    EXPECT_EQ(pl_strnlen("ab", 4), 2u);
}

TEST(PlMem, RequestsThatCannotFitFailWithoutAllocating) {
    log_capture cap;
    pl_mem_stat before = pl_mem_stat_get();
    // (SIZE_MAX/2) × 4 and 2^32 × 2^32 both exceed SIZE_MAX on a 64-bit size_t, so the product
    // overflow must be caught before anything is allocated. The sizes near SIZE_MAX below cannot
    // be met either.
    EXPECT_EQ(pl_calloc(SIZE_MAX / 2, 4), nullptr);
    EXPECT_EQ(pl_calloc(0x100000000ull, 0x100000000ull), nullptr);
    EXPECT_EQ(pl_malloc(SIZE_MAX), nullptr);
    EXPECT_EQ(pl_malloc(SIZE_MAX - 8), nullptr);
    EXPECT_EQ(pl_aligned_alloc(SIZE_MAX - 4, 64), nullptr);
    pl_mem_stat after = pl_mem_stat_get();
    EXPECT_EQ(after.malloc_count, before.malloc_count);
    EXPECT_EQ(after.malloc_bytes, before.malloc_bytes);
    EXPECT_TRUE(cap.contains("malloc failed"));
    // Every captured line is at level 3.
    EXPECT_EQ(cap.count(3), cap.count());
}

TEST(PlMem, ReallocFailureKeepsOldBlock) {
    log_capture cap;
    char* p = static_cast<char*>(pl_malloc(8));
    strcpy(p, "keep");
    // A failed grow returns null and leaves p allocated with its contents, which is why p is still
    // freed below.
    EXPECT_EQ(pl_realloc(p, SIZE_MAX), nullptr);
    EXPECT_STREQ(p, "keep");
    pl_free(p);
}

TEST(PlMem, AlignedBlocks) {
    pl_mem_stat before = pl_mem_stat_get();
    // Alignments 1 and 2, below 16, are accepted too.
    for (size_t a : {1, 2, 8, 16, 64, 4096}) {
        void* p = pl_aligned_alloc(1000, a);
        ASSERT_NE(p, nullptr) << a;
        EXPECT_TRUE(aligned(p, a)) << a;
        memset(p, 0x5A, 1000);
        pl_aligned_free(p);
    }
    pl_aligned_free(nullptr);
    pl_mem_stat after = pl_mem_stat_get();
    EXPECT_EQ(after.malloc_count, before.malloc_count);
    EXPECT_EQ(after.malloc_bytes, before.malloc_bytes);
    log_capture cap;
    // 48 is not a power of two and 0 is no alignment, so both are refused, each with one logged
    // line at level 3.
    EXPECT_EQ(pl_aligned_alloc(100, 48), nullptr);
    EXPECT_EQ(pl_aligned_alloc(100, 0), nullptr);
    EXPECT_EQ(cap.count(3), 2u);
}

// Bulk buffers: page aligned, from 2 MiB on aligned to 2 MiB (where a huge
// page can back them), whole and writable, and freed as aligned blocks.
TEST(PlMem, BigBuffers) {
    pl_mem_stat before = pl_mem_stat_get();
    // The sizes fall on both sides of 2 MiB: (2<<20)-1 = 2097151 needs only 4096-byte alignment,
    // while 2<<20 = 2097152 and 5 MiB + 77 need 2 MiB.
    for (size_t n : {size_t{1}, size_t{65536}, (size_t{2} << 20) - 1, size_t{2} << 20, (size_t{5} << 20) + 77}) {
        auto* p = static_cast<char*>(pl_big_alloc(n));
        ASSERT_NE(p, nullptr) << n;
        EXPECT_TRUE(aligned(p, n >= (size_t{2} << 20) ? size_t{2} << 20 : 4096)) << n;
        memset(p, 0x5A, n);
        // The last byte is writable, so the block covers all n bytes.
        EXPECT_EQ(p[n - 1], 0x5A);
        // Big buffers are released as aligned blocks and are counted, so the totals return to the
        // snapshot.
        pl_aligned_free(p);
    }
    pl_mem_stat after = pl_mem_stat_get();
    EXPECT_EQ(after.malloc_count, before.malloc_count);
    EXPECT_EQ(after.malloc_bytes, before.malloc_bytes);
}

TEST(PlMem, CountersExactUnderEightThreads) {
    pl_mem_stat before = pl_mem_stat_get();
    std::vector<std::thread> ts;
    // 8 threads × 20000 rounds, each allocating and freeing a plain block of 1 to 300 bytes and an
    // aligned block, give 320000 allocations in all. Equal totals after the joins show that no
    // counter update was lost.
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([t] {
            for (int i = 0; i < 20000; ++i) {
                void* p = pl_malloc(static_cast<size_t>(1 + (i + t) % 300));
                void* q = pl_aligned_alloc(64, 32);
                pl_free(p);
                pl_aligned_free(q);
            }
        });
    for (auto& t : ts) t.join();
    pl_mem_stat after = pl_mem_stat_get();
    EXPECT_EQ(after.malloc_count, before.malloc_count);
    EXPECT_EQ(after.malloc_bytes, before.malloc_bytes);
}

TEST(PlMem, AllocatingPrint) {
    char* out = nullptr;
    // Returns the printed length, 5 for "7-abc", with the text in a block that pl_free releases.
    EXPECT_EQ(os_asprintf(&out, "%d-%s", 7, "abc"), 5);
    EXPECT_STREQ(out, "7-abc");
    pl_free(out);
    // The stats text comes in a text_buf owned by unique_ptr and released by text_buf_deleter.
    std::unique_ptr<text_buf, text_buf_deleter> s(pl_mem_stat_str());
    ASSERT_NE(s, nullptr);
    // Five lines, in this order, each ending in a line break.
    std::string text(text_buf_str(s.get()));
    // len matches the C-string length, so no NUL sits inside the text.
    EXPECT_EQ(text.size(), s->len);
    size_t at = 0;
    for (const char* k : {"malloc_count=", "malloc_bytes=", "malloc_max_size=", "malloc_max_count=", "malloc_max_bytes="}) {
        EXPECT_EQ(text.compare(at, strlen(k), k), 0) << k;
        // at moves just past each line break, to where the next key must start.
        at = text.find('\n', at);
        ASSERT_NE(at, std::string::npos) << k;
        ++at;
    }
    // Nothing follows the fifth line.
    EXPECT_EQ(at, text.size());
}

}  // namespace
