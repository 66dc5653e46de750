// The job engine's choice of mode: every input against the mode and lanes it
// gives, and one choice, logged once, per job whatever the ranges.
#include <gtest/gtest.h>

#include <string>

#include "file_job_fixture.h"
#include "libjob/file_bcount.h"
#include "libjob/file_hash.h"
#include "libjob/file_job_engine.h"
#include "support/log_capture.h"

using namespace job_test;

namespace {

constexpr uint64_t MiB = 1024 * 1024;

// Each row pairs a file_job_inputs value with the mode and lane count file_job_choose must return,
// and the rows sit on the edges between modes. For example, cheap in-order work with a shared read
// becomes caller_reading with 2 MiB ranges and three processors, but caller with 2 MiB - 1 ranges
// or with two processors. Two-byte ranges go to caller while three-byte ones reach the pool, and
// lanes are one per processor up to FILE_JOB_MAX_LANES.
TEST(FileJobMode, EveryInputAgainstItsChoice) {
    struct row {
        const char* name;
        file_job_inputs in;
        file_job_mode mode;
        // The expected lane count. It is above 1 only for the lanes mode chosen with threads,
        // either for in-order work or for per-block work whose blocks exceed half the pool's ring.
        uint32_t lanes;
    };
    using m = file_job_mode;
    // wish {threads, in_order, cheap, pool_busy}, chunk, cpus, shared_read, mark_rollback, bs
    const row rows[] = {
        {"per-block work, threads", {{true, false, false, 3}, 4 * MiB, 8, false, true}, m::pool, 1},
        {"per-block work, a shared read", {{true, false, false, 3}, 4 * MiB, 8, true, true}, m::pool_reading, 1},
        {"a shared read, no way back", {{true, false, false, 3}, 4 * MiB, 8, true, false}, m::pool, 1},
        {"cheap work still goes to the pool", {{true, false, true, 1}, 4 * MiB, 8, false, false}, m::pool, 1},
        {"one thread (cal_one_task)", {{false, false, false, 3}, 4 * MiB, 8, true, true}, m::lanes, 1},
        {"in order, threads: lanes side by side", {{true, true, false, 0}, 4 * MiB, 8, true, true}, m::lanes, 8},
        {"in order, no more lanes than the limit", {{true, true, false, 0}, 4 * MiB, 64, false, false}, m::lanes,
         FILE_JOB_MAX_LANES},
        {"in order, one processor", {{true, true, false, 0}, 4 * MiB, 1, false, false}, m::lanes, 1},
        {"in order, ranges too short to share", {{true, true, false, 0}, 2 * MiB - 1, 8, false, false}, m::lanes, 1},
        {"in order, one thread", {{false, true, false, 0}, 4 * MiB, 8, false, false}, m::lanes, 1},
        {"in order and cheap: the caller's thread", {{true, true, true, 0}, 4 * MiB, 8, false, false}, m::caller, 1},
        {"cheap, a shared read: readers read ahead", {{true, true, true, 0}, 4 * MiB, 8, true, true},
         m::caller_reading, 1},
        {"cheap, a shared read, no way back needed", {{true, true, true, 0}, 2 * MiB, 3, true, false},
         m::caller_reading, 1},
        {"cheap, a shared read, two processors", {{true, true, true, 0}, 4 * MiB, 2, true, true}, m::caller, 1},
        {"cheap, a shared read, one thread", {{false, true, true, 0}, 4 * MiB, 8, true, true}, m::caller, 1},
        {"cheap, a shared read, short ranges", {{true, true, true, 0}, 2 * MiB - 1, 8, true, true}, m::caller, 1},
        {"cheap per-block work, a shared read", {{true, false, true, 1}, 4 * MiB, 8, true, true}, m::pool_reading,
         1},
        {"two-byte ranges, threads", {{true, false, false, 3}, 2, 8, true, true}, m::caller, 1},
        {"two-byte ranges, in order", {{false, true, false, 0}, 2, 8, false, false}, m::caller, 1},
        {"three-byte ranges", {{true, false, false, 3}, 3, 8, false, false}, m::pool, 1},
        // Blocks of more than half the pool's ring are taken in pieces.
        {"per-block work, blocks of half the pool's ring",
         {{true, false, false, 3}, 64 * MiB, 8, true, true, FILE_JOB_POOL_RING_BYTES / 2}, m::pool_reading, 1},
        {"per-block work, larger blocks: lanes side by side",
         {{true, false, false, 3}, 512 * MiB, 8, true, true, FILE_JOB_POOL_RING_BYTES / 2 + 1}, m::lanes, 8},
        {"cheap per-block work, larger blocks: readers read ahead",
         {{true, false, true, 1}, 512 * MiB, 8, true, true, 64 * MiB}, m::caller_reading, 1},
        {"per-block work, larger blocks, one thread", {{false, false, false, 3}, 512 * MiB, 8, true, true, 64 * MiB},
         m::lanes, 1},
    };
    // A fresh log_capture per row, so the log check sees only this row's choice.
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        log_capture cap;
        file_job_choice c = file_job_choose(r.in, "test_cal");
        EXPECT_EQ(file_job_mode_name(c.mode), std::string(file_job_mode_name(r.mode)));
        EXPECT_EQ(c.lanes, r.lanes);
        // The label passed to file_job_choose heads its log line as "<label>: mode <name>, lanes
        // <n> (", and the check stops at the opening parenthesis.
        EXPECT_TRUE(cap.contains(std::string("test_cal: mode ") + file_job_mode_name(r.mode) + ", lanes " +
                                 std::to_string(r.lanes) + " ("))
            << cap.all();
    }
}

// The pool's ring of runs stays within its bound whatever the blocks and
// the processors (one run per processor and two spare would not): fewer
// runs are in flight as the blocks grow, two at least.
TEST(FileJobMode, ThePoolsRingStaysBounded) {
    // One bound case: a block size, a forced processor count and the fewest ring slots the job
    // must still keep.
    struct ring_row {
        uint64_t bs;
        uint32_t cpus;
        uint32_t min_slots;  // the runs the bound leaves
    };
    // Blocks of half FILE_JOB_POOL_RING_BYTES on 8 processors expect the floor of two slots, while
    // 8 MiB blocks on 16 processors must keep at least eight.
    const ring_row rows[] = {
        {8 * MiB, 16, 8},
        {FILE_JOB_POOL_RING_BYTES / 2, 8, 2},
    };
    for (const ring_row& r : rows) {
        SCOPED_TRACE("bs " + std::to_string(r.bs) + " cpus " + std::to_string(r.cpus));
        log_capture cap;
        mem_source src;
        src.data = pattern_bytes(static_cast<size_t>(r.bs), 62);
        // Size 0 leaves the source size unknown. A per-block algorithm with the thread flag and a
        // shared read leads to pool_reading, the mode whose ring is measured below.
        file_hash_param p = hash_param(HASH_PMD5, &src, mem_source::read, 0, r.bs, 0, 1, nullptr, true);
        file_hash_ctx* job = file_hash_open(&p, nullptr);
        ASSERT_NE(job, nullptr);
        // Set after open but before the first range, since that range is where the job sets itself
        // up.
        job->job.cpus = r.cpus;
        // The range sets the job up; the source ends after its first block.
        ASSERT_EQ(file_hash_cal(job, 0, 32 * r.bs), 0) << verr_msg(job->verr);
        ASSERT_EQ(file_job_mode_name(job->job.mode), std::string("pool_reading"));
        const file_job_pool_state& pool = job->job.state->pool;
        // Widened to uint64_t before multiplying, so the product of slot count and run length is
        // not formed in a narrower type.
        EXPECT_LE(uint64_t{pool.nslots} * pool.run, FILE_JOB_POOL_RING_BYTES);
        EXPECT_GE(pool.nslots, r.min_slots);
        file_hash_close(job);
    }
}

// Counts captured lines containing ": mode ", the shape every mode-choice log line has. A second
// choice made during later ranges would raise the count above one.
size_t mode_lines(const log_capture& cap) {
    size_t n = 0;
    for (const auto& l : cap.lines())
        if (l.text.find(": mode ") != std::string::npos) n++;
    return n;
}

// A hash job and a byte-count job choose once, at their set-up, and keep
// the mode for every range; the choice follows the owner's flags.
TEST(FileJobMode, OneChoicePerJob) {
    // 4096-byte blocks, 1024 of them: 4 MiB of data, so 16-block ranges make 64 calls and
    // 512-block (2 MiB) ranges make two.
    const uint64_t bs = 4096;
    mem_source src;
    src.data = pattern_bytes(1024 * bs, 61);
    struct hash_row {
        uint32_t flags;
        uint8_t thread;
        bool shared;
        uint64_t range;
        file_job_mode mode;
    };
    // Read against the choice table: adding whole-stream MD5 to per-block work gives lanes, and
    // XXH3 alone is cheap in-order work on the caller's thread. XXH3 gains readers only with
    // threads, a shared read and 2 MiB ranges; 64 KiB ranges stay with caller, as in the table's
    // short-range row.
    const hash_row rows[] = {
        {HASH_PMD5 | HASH_PSHA1, 1, false, 16 * bs, file_job_mode::pool},
        {HASH_PMD5 | HASH_PSHA1, 1, true, 16 * bs, file_job_mode::pool_reading},
        {HASH_PMD5 | HASH_PSHA1, 0, true, 16 * bs, file_job_mode::lanes},
        {HASH_MD5 | HASH_PSHA1, 1, true, 16 * bs, file_job_mode::lanes},
        {HASH_XXH3, 1, false, 512 * bs, file_job_mode::caller},
        {HASH_XXH3, 1, true, 512 * bs, file_job_mode::caller_reading},
        {HASH_XXH3, 1, true, 16 * bs, file_job_mode::caller},
        {HASH_XXH3, 0, true, 512 * bs, file_job_mode::caller},
    };
    for (const hash_row& r : rows) {
        SCOPED_TRACE(std::string(file_hash_flag_str(r.flags)) + " thread " + std::to_string(r.thread) +
                     (r.shared ? " shared" : "") + " range " + std::to_string(r.range));
        log_capture cap;
        file_hash_param p = hash_param(r.flags, &src, mem_source::read, static_cast<int64_t>(src.data.size()), bs, 0,
                                       r.thread, nullptr, r.shared);
        file_hash_ctx* job = file_hash_open(&p, nullptr);
        ASSERT_NE(job, nullptr);
        job->job.cpus = 4;  // the same choice whatever the machine
        ASSERT_EQ(hash_ranges(job, 0, static_cast<int64_t>(src.data.size()), r.range), 0);
        EXPECT_EQ(file_job_mode_name(job->job.mode), std::string(file_job_mode_name(r.mode)));
        // Exactly one mode line however many ranges ran, and it is headed hash_cal.
        EXPECT_EQ(mode_lines(cap), 1u) << cap.all();
        EXPECT_TRUE(cap.contains(std::string("hash_cal: mode ") + file_job_mode_name(r.mode))) << cap.all();
        file_hash_close(job);
    }
    // For the byte-count job only the thread flag varies: 1 expects pool and 0 expects lanes, over
    // 64 ranges of 16 blocks each.
    for (uint8_t thread : {uint8_t{0}, uint8_t{1}}) {
        SCOPED_TRACE(thread ? "bcount on the pool" : "bcount on its thread");
        log_capture cap;
        // Value-initialised, so every field not set below is zero.
        file_bcount_param p{};
        p.arg = &src;
        p.pread = mem_source::read;
        p.vperror = mem_source::error;
        p.bs = bs;
        p.thread = thread;
        file_bcount_ctx* job = file_bcount_open(&p, nullptr);
        ASSERT_NE(job, nullptr);
        for (uint64_t off = 0; off < src.data.size(); off += 16 * bs)
            ASSERT_EQ(file_bcount_cal(job, static_cast<int64_t>(off), 16 * bs), 0);
        const file_job_mode want = thread ? file_job_mode::pool : file_job_mode::lanes;
        EXPECT_EQ(file_job_mode_name(job->job.mode), std::string(file_job_mode_name(want)));
        EXPECT_EQ(mode_lines(cap), 1u) << cap.all();
        file_bcount_close(job);
    }
}

}  // namespace
