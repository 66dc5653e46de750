// A job reads the ranges it is given and nothing past them, in every mode of
// the engine and whatever the ranges' shape: the source fails right behind
// the last range (as an unreadable sector behind a counted range does), and
// every read must lie inside the range being read. The results equal those
// of a job over a source that ends where the ranges end; a failure inside
// the last range still fails it through the error call.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "file_job_fixture.h"
#include "libjob/file_bcount.h"
#include "libjob/file_hash.h"

using namespace job_test;

namespace {

constexpr uint64_t MiB = 1024 * 1024;

struct range_mode {
    const char* name;
    uint32_t flags;  // 0: a byte-count job
    uint8_t thread;
    bool shared;          // a read call for several threads
    file_job_mode mode;   // the job's mode for ranges of 2 MiB and more
};

using m = file_job_mode;
const range_mode k_range_modes[] = {
    {"md5 on the hash_cal thread", HASH_MD5, 1, false, m::lanes},
    {"sha256 on the caller's thread only", HASH_SHA256, 0, false, m::lanes},
    {"md5 and sha1 side by side", HASH_MD5 | HASH_SHA1, 1, true, m::lanes},
    {"xxh3 on the caller's thread", HASH_XXH3, 0, true, m::caller},
    {"xxh3 with reader threads ahead", HASH_XXH3, 1, true, m::caller_reading},
    {"per-block digests on the pool", HASH_PMD5 | HASH_PSHA256, 1, false, m::pool},
    {"per-block digests, the pool reading", HASH_PMD5 | HASH_PSHA256, 1, true, m::pool_reading},
    {"byte counts on the bcount_cal thread", 0, 0, false, m::lanes},
    {"byte counts on the pool", 0, 1, false, m::pool},
};

struct range_layout {
    const char* name;
    uint64_t bs;
    uint64_t range;
    uint32_t ranges;
};

// Ranges of one small piece (read through the read cache), and ranges of
// 2 MiB and one block, whose last piece is small.
const range_layout k_range_layouts[] = {
    {"one range of 32 blocks of 512", 512, 16384, 1},
    {"three such ranges", 512, 16384, 3},
    {"one range of 2 MiB and 4 KiB", 4096, 2 * MiB + 4096, 1},
    {"three such ranges", 4096, 2 * MiB + 4096, 3},
};

// A hash or a byte-count job over a source, as one.
struct any_job {
    file_hash_ctx* hash = nullptr;
    file_bcount_ctx* count = nullptr;
    verr_info err{};

    any_job(const range_mode& rm, mem_source* src, uint64_t bs) {
        const int64_t total = static_cast<int64_t>(src->data.size());
        if (rm.flags) {
            file_hash_param p =
                hash_param(rm.flags, src, mem_source::read, total, bs, 0, rm.thread, nullptr, rm.shared);
            hash = file_hash_open(&p, &err);
        } else {
            file_bcount_param p{};
            p.arg = src;
            p.pread = mem_source::read;
            p.vperror = mem_source::error;
            p.bs = bs;
            p.thread = rm.thread;
            count = file_bcount_open(&p, &err);
        }
        // The modes do not depend on the machine's processors.
        if (file_job* j = engine()) j->cpus = 4;
    }
    ~any_job() {
        file_hash_close(hash);
        file_bcount_close(count);
    }
    any_job(const any_job&) = delete;
    any_job& operator=(const any_job&) = delete;

    file_job* engine() { return hash ? &hash->job : count ? &count->job : nullptr; }
    int cal(int64_t off, uint64_t len) {
        return hash ? file_hash_cal(hash, off, len) : file_bcount_cal(count, off, len);
    }
    // The digests or the counters so far.
    std::string result(uint32_t flags) {
        if (count) {
            char buf[8192];
            EXPECT_EQ(file_bcount_get_ctx(count, buf, sizeof buf), 0);
            return buf;
        }
        std::string out;
        for (const auto& [bit, hex] : finals(hash, flags)) out += std::string(file_hash_flag_str(bit)) + " " + hex + "\n";
        return out;
    }
};

TEST(FileJobRange, NothingPastTheRangeIsRead) {
    for (const range_layout& l : k_range_layouts) {
        const int64_t end = static_cast<int64_t>(l.range * l.ranges);
        const std::string data = pattern_bytes(static_cast<size_t>(end) + 3 * MiB, 71);
        for (const range_mode& rm : k_range_modes) {
            SCOPED_TRACE(std::string(rm.name) + ", " + l.name);
            // What the job must give: the same job over a source that ends
            // where the ranges end.
            mem_source exact;
            exact.data = data.substr(0, static_cast<size_t>(end));
            any_job oracle(rm, &exact, l.bs);
            ASSERT_NE(oracle.engine(), nullptr) << verr_msg(&oracle.err);
            for (uint32_t r = 0; r < l.ranges; r++) ASSERT_EQ(oracle.cal(static_cast<int64_t>(r * l.range), l.range), 0);

            // The source fails right behind the ranges, and every read is
            // checked against the range being read.
            mem_source src;
            src.data = data;
            src.fail_at = end;
            std::atomic<int64_t> from{0}, to{0}, outside{0};
            src.on_read = [&](int64_t off, int64_t len) {
                if (off < from.load() || off + len > to.load()) outside++;
            };
            any_job job(rm, &src, l.bs);
            ASSERT_NE(job.engine(), nullptr) << verr_msg(&job.err);
            int rc = 0;
            for (uint32_t r = 0; r < l.ranges && rc == 0; r++) {
                from = static_cast<int64_t>(r * l.range);
                to = from + static_cast<int64_t>(l.range);
                rc = job.cal(from, l.range);
            }
            EXPECT_EQ(rc, 0) << verr_msg(&job.err);
            EXPECT_EQ(outside.load(), 0);
            EXPECT_EQ(src.errors.load(), 0);
            EXPECT_EQ(job.result(rm.flags), oracle.result(rm.flags));
            // Reader threads need ranges of 2 MiB at least.
            const file_job_mode want =
                rm.mode == m::caller_reading && l.range < 2 * MiB ? m::caller : rm.mode;
            EXPECT_STREQ(file_job_mode_name(job.engine()->mode), file_job_mode_name(want));
        }
    }
}

// A read failure inside the last range still fails it, through the error
// call, in every mode.
TEST(FileJobRange, AFailureInsideTheRangeStillFailsIt) {
    const range_layout& l = k_range_layouts[3];
    const int64_t end = static_cast<int64_t>(l.range * l.ranges);
    for (const range_mode& rm : k_range_modes) {
        SCOPED_TRACE(rm.name);
        mem_source src;
        src.data = pattern_bytes(static_cast<size_t>(end) + MiB, 72);
        src.fail_at = end - 1000;
        any_job job(rm, &src, l.bs);
        ASSERT_NE(job.engine(), nullptr) << verr_msg(&job.err);
        for (uint32_t r = 0; r + 1 < l.ranges; r++) ASSERT_EQ(job.cal(static_cast<int64_t>(r * l.range), l.range), 0);
        EXPECT_EQ(job.cal(end - static_cast<int64_t>(l.range), l.range), -1);
        EXPECT_EQ(job.err.code, VERR_DEV_IO_ERROR);
        EXPECT_EQ(src.errors.load(), 1);
    }
}

}  // namespace
