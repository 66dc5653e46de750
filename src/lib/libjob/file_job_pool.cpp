// The pool mode: the caller's thread reads runs of whole blocks into free
// slots of a ring and dispatches each run as a task of the pool; the task
// gives its slot back.
#include "liblog/log2.h"
#include "libjob/file_job_engine.h"
#include "libpal/basic/thread_pool.h"
#include "libpal/memory/mem_wait.h"
#include "libpal/memory/pl_mem.h"
#include "libpal/os/os_thread.h"

using namespace file_job_engine;

namespace {

// Bytes per pool task: small blocks go in runs, so that the dispatch cost
// stays small next to the digesting.
constexpr uint64_t k_task_bytes = 512 * 1024;
// Pool slots beyond one per worker: the reader fills the next while every
// worker digests one.
constexpr uint32_t k_pool_spare_slots = 2;

void give_back(file_job_pool_state& s, file_job_slot* slot) {
    slot->next_free = s.free_slots;
    s.free_slots = slot;
}

void task_run(void* arg) {
    auto* slot = static_cast<file_job_slot*>(arg);
    file_job* j = slot->job;
    j->ops->batch(j->owner, slot->data, slot->len, slot->first);
    file_job_ring& r = j->state->pool.ring;
    os_mutex_guard g(r.lock);
    give_back(j->state->pool, slot);
    os_cond_broadcast(r.room);
}

// A free slot, waiting for a task to give one back: none on a stop.
file_job_slot* take_slot(file_job* j) {
    file_job_pool_state& s = j->state->pool;
    os_mutex_guard g(s.ring.lock);
    while (!s.free_slots && !file_job_stopped(j))
        mem_wait_locked(s.ring.room, s.ring.lock, PL_STOP_POLL_MS, [j, &s] { return s.free_slots != nullptr || file_job_stopped(j); });
    file_job_slot* slot = s.free_slots;
    if (slot) s.free_slots = slot->next_free;
    return slot;
}

}  // namespace

int file_job_pool_start(file_job* j) {
    thread_pool_param p{};
    p.count = j->cpus;
    p.name = j->ops->pool_name;
    p.attr = j->attr;
    // The pool holds the job until it is freed: a worker left behind by the
    // exit may still be in a task of the job.
    p.released = [](void* job) { file_job_release(static_cast<file_job*>(job)); };
    p.released_arg = j;
    j->refs.fetch_add(1, std::memory_order_acq_rel);
    j->state->pool.pool = thread_pool_init(&p);
    if (!j->state->pool.pool) {
        j->refs.fetch_sub(1, std::memory_order_acq_rel);
        LOG2(LOG2_ERR, "job", "thread_pool_init failed\n");
        file_job_fail(j, VERR_NO_MEMORY, verr2str(VERR_NO_MEMORY));
        return VERR_NO_MEMORY;
    }
    return 0;
}

namespace file_job_engine {

// The pool's slots: runs of whole blocks, one per worker and a few spare.
int setup_pool(file_job* j, uint32_t pool_busy) {
    if (!j->state->pool.pool && file_job_pool_start(j) != 0) return VERR_NO_MEMORY;
    file_job_pool_state& s = j->state->pool;
    uint64_t per_slot = j->bs >= k_task_bytes ? 1 : k_task_bytes / j->bs;
    if (per_slot > j->state->blocks) per_slot = j->state->blocks;
    uint64_t need = j->state->blocks / per_slot + (j->state->blocks % per_slot ? 1 : 0);
    // Slots beyond what the busy workers need only push the ring out of
    // the processor's caches. Workers that read for themselves are all busy.
    uint32_t busy =
        j->mode == file_job_mode::pool && pool_busy && pool_busy < j->cpus ? pool_busy : j->cpus;
    uint64_t n = uint64_t{busy} + k_pool_spare_slots;
    if (n > need) n = need;
    // The ring's memory stays bounded: fewer runs in flight as they grow.
    const uint64_t room = per_slot * j->bs;
    const uint64_t most = FILE_JOB_POOL_RING_BYTES / room;
    if (n > most) n = most > 0 ? most : 1;
    s.run = per_slot * j->bs;
    s.nslots = static_cast<uint32_t>(n);
    if (!make_ring(s.ring, n, s.run) ||
        !(s.slots = static_cast<file_job_slot*>(pl_calloc(static_cast<size_t>(n), sizeof(file_job_slot))))) {
        if (j->ops->pool_buf_fail_fmt) LOG2(LOG2_ERR, "job", j->ops->pool_buf_fail_fmt, static_cast<long long>(j->chunk));
        free_pool(j);
        file_job_fail(j, VERR_NO_MEMORY, verr2str(VERR_NO_MEMORY));
        return VERR_NO_MEMORY;
    }
    for (uint32_t i = 0; i < s.nslots; i++) {
        file_job_slot* slot = &s.slots[i];
        slot->job = j;
        slot->data = s.ring.data + i * s.run;
        give_back(s, slot);
    }
    return 0;
}

int run_pool(file_job* j, int64_t off, uint64_t len) {
    file_job_pool_state& s = j->state->pool;
    int rc = 0;
    uint32_t idx = 0;
    for (uint64_t done = 0; done < len;) {
        if (stop_check(j)) {
            rc = -1;
            break;
        }
        file_job_slot* slot = take_slot(j);
        if (!slot) {
            rc = -1;
            break;
        }
        uint64_t want = len - done < s.run ? len - done : s.run;
        uint64_t got = 0;
        int r = read_piece(j, slot->data, want, off + static_cast<int64_t>(done), done == 0, &got);
        bool stopped = r >= 0 && stop_check(j);  // a stop during the read ends the range here
        if (r < 0 || stopped || got == 0) {
            os_mutex_guard g(s.ring.lock);
            give_back(s, slot);
            if (r < 0 || stopped) rc = -1;
            break;
        }
        slot->len = got;
        slot->first = idx;
        // Without a task record of the pool the run is done here.
        if (thread_pool_dispatch(s.pool, task_run, slot) != 0) task_run(slot);
        idx += static_cast<uint32_t>(got / j->bs + (got % j->bs ? 1 : 0));
        done += got;
        if (r == 0) break;
    }
    // Also after a failure: no task may still use a slot when this returns.
    if (wait_pool_tasks(j) != 0) return -1;
    if (rc != 0) stop_check(j);
    return rc;
}

int wait_pool_tasks(file_job* j) {
    for (;;) {
        int w = thread_pool_wait(j->state->pool.pool, PL_STOP_POLL_MS);
        if (w == 0) return 0;
        if (stop_check(j)) return -1;
        if (w == -1) os_msleep(1);  // a failed wait must not turn into a spin
    }
}

bool join_pool(file_job* j, os_end_bound bound) {
    if (!j->state->pool.pool) return true;
    bool joined = thread_ctx_exit_within(j->state->pool.pool, bound) == 0;
    j->state->pool.pool = nullptr;
    return joined;
}

void free_pool(file_job* j) {
    file_job_pool_state& s = j->state->pool;
    free_ring(s.ring);
    pl_free(s.slots);
    s.slots = nullptr;
    s.free_slots = nullptr;
}

}  // namespace file_job_engine
