// The pool_reading mode: the pool's tasks read the runs of a range
// themselves through the shared read call, each into a slot of its own. A
// range they cannot take, or whose reading fails, goes to the pool mode.
#include "libjob/file_job_engine.h"
#include "libpal/basic/thread_pool.h"

using namespace file_job_engine;

namespace {

// A pool task: takes the range's runs in turn, reads each into its own slot
// and hands it to the owner, until none is left or the range has failed. A
// failed, short or stopped read fails the range and is not reported: the
// range is read again on the caller's thread.
void read_task(void* arg) {
    auto* slot = static_cast<file_job_slot*>(arg);
    file_job* j = slot->job;
    file_job_pool_state& s = j->state->pool;
    while (!s.read_failed.load(std::memory_order_acquire)) {
        if (file_job_stopped(j)) {
            s.read_failed.store(1, std::memory_order_release);
            return;
        }
        const uint64_t r = s.read_next.fetch_add(1, std::memory_order_relaxed);
        if (r >= s.read_runs) return;
        const uint64_t pos = r * s.run;
        const uint64_t n = s.read_len - pos < s.run ? s.read_len - pos : s.run;
        int64_t got = file_read_full(j->shared_read, j->arg, slot->data, n, s.read_off + static_cast<int64_t>(pos));
        if (got != static_cast<int64_t>(n)) {
            s.read_failed.store(1, std::memory_order_release);
            return;
        }
        j->ops->batch(j->owner, slot->data, n, static_cast<uint32_t>(pos / j->bs));
    }
}

// Whether the pool's tasks read this range: it lies inside the known size
// and the owner has marked what it added up, to go back to.
bool pool_reads_range(file_job* j, int64_t off, uint64_t len) {
    return range_inside_total(j, off, len) && j->ops->mark(j->owner);
}

// Reads a range on the pool's tasks, one task per worker: 1 done, 0 it
// failed and must be read again (the tasks have ended), -1 the job was
// stopped (error record filled).
int read_on_pool(file_job* j, int64_t off, uint64_t len) {
    file_job_pool_state& s = j->state->pool;
    s.read_off = off;
    s.read_len = len;
    s.read_runs = len / s.run + (len % s.run ? 1 : 0);
    s.read_next.store(0, std::memory_order_relaxed);
    s.read_failed.store(0, std::memory_order_relaxed);
    uint64_t tasks = s.nslots < j->cpus ? s.nslots : j->cpus;
    if (tasks > s.read_runs) tasks = s.read_runs;
    // When the pool takes no more tasks, the caller's thread is the last
    // task: it takes runs beside the others until none is left.
    for (uint64_t i = 0; i < tasks; i++) {
        if (thread_pool_dispatch(s.pool, read_task, &s.slots[i]) != 0) {
            read_task(&s.slots[i]);
            break;
        }
    }
    if (wait_pool_tasks(j) != 0 || stop_check(j)) return -1;
    return s.read_failed.load(std::memory_order_acquire) ? 0 : 1;
}

}  // namespace

namespace file_job_engine {

int run_pool_reading(file_job* j, int64_t off, uint64_t len) {
    if (pool_reads_range(j, off, len)) {
        int r = read_on_pool(j, off, len);
        if (r > 0) j->last_len = len;
        if (r != 0) return r > 0 ? 0 : -1;
        // Nothing of the failed range counts: it is read again, and
        // whatever went wrong is reported, the one way it always is.
        if (!j->ops->rollback(j->owner)) {
            file_job_fail(j, VERR_INVALID_STATE, "the sums before the range cannot be restored");
            return -1;
        }
        if (j->state->cache) read_cache_reset(j->state->cache);
    }
    return run_pool(j, off, len);
}

}  // namespace file_job_engine
