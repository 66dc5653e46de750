// The job engine: its set-up and choice of mode, the range's checks, the
// stop, the end, and what the modes share (reading a piece, its failures).
#include "libjob/file_job.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "liblog/log2.h"
#include "libjob/file_job_engine.h"
#include "libpal/memory/pl_mem.h"
#include "libpal/os/os_thread.h"

namespace file_job_engine {

namespace {

// Bytes per piece of the caller's buffer and of the lanes' ring: small
// enough that the whole ring stays in the processor's caches between the
// read into a slot and the lanes' passes over it, large enough that a piece
// costs few hand-overs and reads.
constexpr uint64_t k_piece_bytes = 256 * 1024;
// Reads of at least this size go straight into the ring, not through the
// read cache.
constexpr uint64_t k_direct_bytes = 64 * 1024;
constexpr size_t k_page = 4096;

// Fills the error record for a failed read whose result was rc.
void report_read_failure(file_job* j, int64_t rc, uint64_t len, int64_t off) {
    if (!j->pread) {
        int e = errno;
        VERR_SET(j->verr, os_verr_get(e), "%s", os_errno_str(e));
        return;
    }
    if (j->vperror) {
        j->vperror(j->arg, j->verr);
        if (j->verr->code != 0) return;
    }
    // No explanation from the caller: the read call's own status, if it is one.
    int32_t code = rc < -1 && rc > INT32_MIN ? static_cast<int32_t>(rc) : VERR_READ_ERROR;
    VERR_SET(j->verr, code, "read len=%llu off=%lld failed", static_cast<unsigned long long>(len),
             static_cast<long long>(off));
}

int64_t read_block(file_job* j, uint8_t* buf, uint64_t len, int64_t off) {
    if (!j->state->cache) return file_read_full(j->pread, j->arg, buf, len, off);
    return piece_reads_direct(j, len) ? read_cache_pread_direct(j->state->cache, buf, len, off)
                                      : read_cache_pread(j->state->cache, buf, len, off, j->state->range_end);
}

}  // namespace

bool stop_check(file_job* j) {
    if (!file_job_stopped(j)) return false;
    file_job_fail(j, VERR_CANCELLED, "stopped");
    return true;
}

uint64_t piece_bytes(const file_job* j) {
    uint64_t n = j->bs <= k_piece_bytes ? k_piece_bytes / j->bs * j->bs : k_piece_bytes;
    return n < j->chunk ? n : j->chunk;
}

uint64_t next_piece(const file_job* j, uint64_t piece, uint64_t done, uint64_t len) {
    uint64_t n = piece;
    if (j->bs > n) {
        uint64_t in_block = j->bs - done % j->bs;
        if (in_block < n) n = in_block;
    }
    return len - done < n ? len - done : n;
}

int read_piece(file_job* j, uint8_t* buf, uint64_t len, int64_t off, bool first, uint64_t* got) {
    int64_t rc = read_block(j, buf, len, off);
    if (rc < 0) {
        report_read_failure(j, rc, len, off);
        return -1;
    }
    *got = static_cast<uint64_t>(rc);
    j->last_len += *got;
    if (*got == len) return 1;
    if (rc == 0 && first) {
        file_job_fail(j, VERR_EOF, verr2str(VERR_EOF));
        return -1;
    }
    if (j->total > 0 && off + rc < j->total) {
        VERR_SET(j->verr, VERR_EOF, "%s (offset=%lld size=%lld)", verr2str(VERR_EOF),
                 static_cast<long long>(off + rc), static_cast<long long>(j->total));
        return -1;
    }
    return 0;
}

bool piece_reads_direct(const file_job* j, uint64_t len) { return !j->state->cache || len >= k_direct_bytes; }

bool range_inside_total(const file_job* j, int64_t off, uint64_t len) {
    return j->total > 0 && len > 0 && off <= j->total && len <= static_cast<uint64_t>(j->total - off);
}

uint8_t* ring_alloc(uint64_t slots, uint64_t bytes) {
    if (bytes == 0 || slots > SIZE_MAX / bytes) return nullptr;
    // Page-aligned: the reads land on whole pages.
    return static_cast<uint8_t*>(pl_aligned_alloc(static_cast<size_t>(slots * bytes), k_page));
}

bool make_ring(file_job_ring& r, uint64_t slots, uint64_t bytes) {
    r.lock = os_mutex_new();
    r.room = os_cond_new();
    return r.lock && r.room && (r.data = ring_alloc(slots, bytes));
}

void free_ring(file_job_ring& r) {
    pl_aligned_free(r.data);
    os_cond_free(r.room);
    os_mutex_free(r.lock);
    r = file_job_ring{};
}

os_thread_ctx* start_thread(file_job* j, const char* name, os_thread_fn fn, void* arg) {
    j->refs.fetch_add(1, std::memory_order_acq_rel);
    os_thread_ctx* t = os_thread_init2(name, fn, arg, 0, j->attr);
    if (!t) j->refs.fetch_sub(1, std::memory_order_acq_rel);
    return t;
}

bool end_threads(os_mutex* lock, std::initializer_list<os_cond*> conds, os_thread_ctx** threads, uint32_t n,
                 os_end_bound bound) {
    if (lock) {
        os_mutex_guard g(lock);
        for (os_cond* c : conds)
            if (c) os_cond_broadcast(c);
    }
    bool joined = true;
    for (uint32_t i = 0; i < n; i++) {
        if (os_thread_end(threads[i], bound)) joined = false;
        threads[i] = nullptr;
    }
    return joined;
}

}  // namespace file_job_engine

using namespace file_job_engine;

namespace {

// Ranges shorter than this keep to one thread: every range ends with all
// lanes (or readers) through it, and short ranges cost more in those
// hand-overs than running side by side gains. The pieces of longer ranges
// are read past the read cache (piece_reads_direct).
constexpr uint64_t k_thread_min_chunk = 2 * 1024 * 1024;
// Reading ahead on reader threads takes the caller's thread and at least
// two readers beside it.
constexpr uint32_t k_reading_min_cpus = 3;

bool uses_pool(file_job_mode m) { return m == file_job_mode::pool || m == file_job_mode::pool_reading; }

}  // namespace

const char* file_job_mode_name(file_job_mode mode) {
    switch (mode) {
    case file_job_mode::caller: return "caller";
    case file_job_mode::caller_reading: return "caller_reading";
    case file_job_mode::lanes: return "lanes";
    case file_job_mode::pool: return "pool";
    case file_job_mode::pool_reading: return "pool_reading";
    }
    return "?";
}

void file_job_fail(file_job* j, int32_t code, const char* text) { VERR_SET(j->verr, code, "%s", text); }

int file_job_init(file_job* j, const file_job_param* p) {
    static_cast<file_job_param&>(*j) = *p;
    j->refs.store(1, std::memory_order_relaxed);
    j->stop.parent = stop_flag_hold(p->caller_stop);
    if (p->arg_hold) p->arg_hold(p->arg);
    j->cpus = os_cpu_count();
    j->mode = file_job_mode::caller;
    j->lane_count = 1;
    j->left = false;
    void* mem = pl_zalloc(sizeof(file_job_state));
    if (!mem) {
        j->attr = nullptr;
        file_job_fail(j, VERR_NO_MEMORY, verr2str(VERR_NO_MEMORY));
        return VERR_NO_MEMORY;
    }
    j->state = new (mem) file_job_state{};
    // The caller's thread options need not outlive the open.
    if (p->attr) j->attr = memcpy(j->state->attr_copy, p->attr, sizeof j->state->attr_copy);
    if (p->cache_size) {
        read_cache_param rp{p->cache_size, p->total, p->pread, p->arg};
        j->state->cache = read_cache_new(&rp);
        if (!j->state->cache) {
            file_job_fail(j, VERR_NO_MEMORY, verr2str(VERR_NO_MEMORY));
            return VERR_NO_MEMORY;
        }
    }
    return 0;
}

uint64_t file_job_blocks(uint64_t chunk, uint64_t bs) {
    uint64_t blocks = chunk / bs + (chunk % bs ? 1 : 0);
    return blocks > INT32_MAX ? 0 : blocks;
}

file_job_choice file_job_choose(const file_job_inputs& in, const char* name) {
    const file_job_wish& w = in.wish;
    file_job_choice c{file_job_mode::lanes, 1};
    // The pool's ring holds two runs of whole blocks at least; larger
    // blocks are taken in pieces, by the lanes or the caller's thread.
    const bool pool_fits = in.bs <= FILE_JOB_POOL_RING_BYTES / 2;
    // Threads need more than two bytes a range to be worth it.
    if (in.chunk <= 2)
        c.mode = file_job_mode::caller;
    else if (w.threads && !w.in_order && pool_fits)
        c.mode = in.shared_read && in.mark_rollback ? file_job_mode::pool_reading : file_job_mode::pool;
    else if (w.cheap)
        // Work that costs less than the reading keeps to the caller's thread;
        // reader threads may read ahead for it.
        c.mode = w.threads && in.shared_read && in.chunk >= k_thread_min_chunk && in.cpus >= k_reading_min_cpus
                     ? file_job_mode::caller_reading
                     : file_job_mode::caller;
    if (c.mode == file_job_mode::lanes && w.threads && in.chunk >= k_thread_min_chunk && in.cpus > 1)
        c.lanes = in.cpus < FILE_JOB_MAX_LANES ? in.cpus : FILE_JOB_MAX_LANES;
    LOG2(LOG2_DBG, "job",
         "%s: mode %s, lanes %u (threads=%d in_order=%d cheap=%d pool_busy=%u chunk=%llu cpus=%u shared_read=%d "
         "mark_rollback=%d bs=%llu)\n",
         name, file_job_mode_name(c.mode), c.lanes, w.threads, w.in_order, w.cheap, w.pool_busy,
         static_cast<unsigned long long>(in.chunk), in.cpus, in.shared_read, in.mark_rollback,
         static_cast<unsigned long long>(in.bs));
    return c;
}

int file_job_setup(file_job* j, uint64_t chunk, const file_job_wish& wish) {
    uint64_t blocks = file_job_blocks(chunk, j->bs);
    if (blocks == 0) {
        file_job_fail(j, VERR_INVALID_PARAMETER, "chunk size out of range");
        return VERR_INVALID_PARAMETER;
    }
    j->state->blocks = blocks;
    j->chunk = blocks * j->bs;
    const file_job_inputs in{wish, j->chunk, j->cpus, j->shared_read != nullptr,
                             j->ops->mark != nullptr && j->ops->rollback != nullptr, j->bs};
    const file_job_choice c = file_job_choose(in, j->ops->thread_name);
    j->mode = c.mode;
    j->lane_count = 1;
    if (j->ops->share) {
        uint32_t n = j->ops->share(j->owner, c.lanes);
        j->lane_count = n == 0 ? 1 : n < c.lanes ? n : c.lanes;
    }
    int rc = 0;
    if (uses_pool(c.mode)) {
        rc = setup_pool(j, wish.pool_busy);
    } else {
        if (c.mode == file_job_mode::lanes && !setup_lanes(j)) {
            LOG2(LOG2_DBG, "job", "%s: no lane thread: the work runs on the caller's thread\n", j->ops->thread_name);
            j->mode = file_job_mode::caller;
        }
        // The caller_reading mode reads with the caller's buffer what its
        // readers do not.
        if (j->mode != file_job_mode::lanes) rc = setup_caller(j);
        if (rc == 0 && j->mode == file_job_mode::caller_reading && !setup_caller_reading(j)) {
            LOG2(LOG2_DBG, "job", "%s: no reader thread: the caller's thread reads\n", j->ops->thread_name);
            j->mode = file_job_mode::caller;
        }
    }
    // A failed set-up may be tried again.
    if (rc != 0) j->chunk = 0;
    return rc;
}

int file_job_check_range(file_job* j, int64_t off, uint64_t len) {
    if (off >= 0 && len <= static_cast<uint64_t>(INT64_MAX - off)) return 0;
    VERR_SET(j->verr, VERR_INVALID_PARAMETER, "off=%lld len=%llu", static_cast<long long>(off),
             static_cast<unsigned long long>(len));
    return -1;
}

int file_job_run(file_job* j, int64_t off, uint64_t len) {
    j->last_len = 0;
    if (stop_check(j)) return -1;
    if (file_job_check_range(j, off, len) != 0) return -1;
    j->state->range_end = off + static_cast<int64_t>(len);
    if (len > j->chunk) {
        if (uses_pool(j->mode) && j->ops->pool_block_fail_text)
            LOG2(LOG2_ERR, "job", "%s", j->ops->pool_block_fail_text);
        else
            LOG2(LOG2_ERR, "job", "len=%llu > max_len=%llu\n", static_cast<unsigned long long>(len),
                 static_cast<unsigned long long>(j->chunk));
        VERR_SET(j->verr, VERR_INVALID_PARAMETER, "len=%llu > max_len=%llu", static_cast<unsigned long long>(len),
                 static_cast<unsigned long long>(j->chunk));
        return -1;
    }
    switch (j->mode) {
    case file_job_mode::caller: return run_caller(j, off, len);
    case file_job_mode::caller_reading: return run_caller_reading(j, off, len);
    case file_job_mode::lanes: return run_lanes(j, off, len);
    case file_job_mode::pool: return run_pool(j, off, len);
    case file_job_mode::pool_reading: return run_pool_reading(j, off, len);
    }
    return -1;
}

void file_job_stop(file_job* j) {
    if (j) stop_flag_request(&j->stop);
}

namespace {

bool exit_within(file_job* j, os_end_bound bound) {
    file_job_stop(j);
    if (!j->state) return true;  // no thread was ever started
    // A thread left behind by the bounded join holds the job: nothing it
    // uses is freed before it lets go. The joins of an earlier end found
    // every thread gone or left it behind: nothing is waited for again.
    bool joined = join_lanes(j, bound);
    if (!join_readers(j, bound)) joined = false;
    if (!join_pool(j, bound)) joined = false;
    if (!joined) {
        j->left = true;
        LOG2(LOG2_ERR, "job", "%s: a job thread did not end: the last of its threads frees the job\n",
             j->ops->thread_name);
    }
    return !j->left;
}

}  // namespace

bool file_job_exit(file_job* j) { return exit_within(j, os_end_within(OS_END_CALL_MS)); }

int file_job_end(file_job* j, os_end_bound bound) { return exit_within(j, bound) ? 0 : -1; }

int file_job_close(file_job* j) {
    const bool ended = file_job_exit(j);
    file_job_release(j);
    return ended ? 0 : -1;
}

void file_job_release(file_job* j) {
    if (!j || j->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // The last holder: no thread of the job runs any more.
    if (file_job_state* s = j->state) {
        free_lanes(j);
        free_pool(j);
        free_caller_reading(j);
        free_caller(j);
        read_cache_free(s->cache);
        j->state = nullptr;
        s->~file_job_state();
        pl_free(s);
    }
    stop_flag_release(j->stop.parent);
    if (j->arg_release) j->arg_release(j->arg);
    // The owner's record holds the job: it goes last.
    j->ops->free_owner(j->owner);
}
