// The lanes mode: the caller's thread reads pieces into a small ring; the
// consumer thread (lane 0) and the helper threads each take every piece in
// order and do their share of the work on it.
#include "liblog/log2.h"
#include "libjob/file_job_engine.h"
#include "libpal/memory/mem_wait.h"
#include "libpal/memory/pl_mem.h"
#include "libpal/os/os_thread.h"

namespace file_job_engine {

namespace {

// Spins before a thread sleeps: a piece takes some tens of microseconds to
// read or digest, far less than a sleep and a wake-up cost on a busy machine.
constexpr uint32_t k_spin_rounds = 4096;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// The lowest count of pieces any lane is through with.
uint64_t min_consumed(const file_job_lanes_state& s) {
    uint64_t m = s.consumed[0].load(std::memory_order_acquire);
    for (uint32_t l = 1; l < s.started; l++) {
        uint64_t c = s.consumed[l].load(std::memory_order_acquire);
        if (c < m) m = c;
    }
    return m;
}

// Waits until ready() holds: false when a stop came first. Spins a while,
// then sleeps on c counted in sleepers (the waker's test of that count and
// this thread's test of ready() after counting itself cannot both miss).
template <class Ready>
bool wait_ready(file_job* j, os_cond* c, std::atomic<uint32_t>& sleepers, Ready ready) {
    for (uint32_t i = 0; i < k_spin_rounds; i++) {
        if (ready()) return true;
        if (file_job_stopped(j)) return false;
        cpu_relax();
    }
    os_mutex* lock = j->lanes.ring.lock;
    os_mutex_guard g(lock);
    sleepers.fetch_add(1);
    bool ok = true;
    while (!ready()) {
        if (file_job_stopped(j)) {
            ok = false;
            break;
        }
        mem_wait_locked(c, lock, PL_STOP_POLL_MS, [&] { return ready() || file_job_stopped(j); });
    }
    sleepers.fetch_sub(1);
    return ok;
}

// Wakes the sleepers of c after a change their ready() looks at.
void wake(file_job_lanes_state& s, os_cond* c, const std::atomic<uint32_t>& sleepers) {
    if (sleepers.load() == 0) return;
    os_mutex_guard g(s.ring.lock);
    os_cond_broadcast(c);
}

int32_t lane_loop(void* arg) {
    const auto* la = static_cast<const file_job_lane*>(arg);
    const uint32_t me = la->index;
    file_job* j = la->job;
    file_job_lanes_state& s = j->lanes;
    for (;;) {
        const uint64_t mine = s.consumed[me].load(std::memory_order_relaxed);
        if (!wait_ready(j, s.more, s.more_sleepers,
                        [&s, mine] { return s.produced.load(std::memory_order_acquire) != mine; })) {
            // The thread's hold on the job: the last thing it touches.
            file_job_release(j);
            return 0;
        }
        auto slot = static_cast<uint32_t>(mine % FILE_JOB_RING_SLOTS);
        const file_job_piece p = s.pieces[slot];
        const uint8_t* data = s.ring.data + slot * s.piece;
        j->ops->piece(j->owner, me, data, p.len, p.pos, p.end);
        // Lane 0 also does the work of the lanes that got no thread.
        if (me == 0)
            for (uint32_t l = s.started; l < j->lane_count; l++) j->ops->piece(j->owner, l, data, p.len, p.pos, p.end);
        s.consumed[me].store(mine + 1);
        wake(s, s.ring.room, s.room_sleepers);
    }
}

}  // namespace

bool setup_lanes(file_job* j) {
    file_job_lanes_state& s = j->lanes;
    s.piece = piece_bytes(j);
    s.more = os_cond_new();
    if (!s.more || !make_ring(s.ring, FILE_JOB_RING_SLOTS, s.piece)) {
        LOG2(LOG2_ERR, "pal", j->ops->queue_fail_fmt, static_cast<long long>(j->ops->queue_fail_bs ? j->bs : j->chunk));
        free_lanes(j);
        return false;
    }
    for (uint32_t l = 0; l < j->lane_count; l++) {
        s.arg[l] = file_job_lane{j, l};
        // The thread holds the job while it runs.
        j->refs.fetch_add(1, std::memory_order_acq_rel);
        os_thread_ctx* t =
            os_thread_init2(l == 0 ? j->ops->thread_name : j->ops->helper_name, lane_loop, &s.arg[l], 0, j->attr);
        if (!t) {
            j->refs.fetch_sub(1, std::memory_order_acq_rel);
            break;  // lane 0 does the work of the lanes without a thread
        }
        s.threads[l] = t;
        os_mutex_guard g(s.ring.lock);
        s.started = l + 1;
    }
    if (s.started == 0) {
        free_lanes(j);
        return false;
    }
    return true;
}

int run_lanes(file_job* j, int64_t off, uint64_t len) {
    file_job_lanes_state& s = j->lanes;
    int rc = 0;
    for (uint64_t done = 0;;) {
        if (stop_check(j)) return -1;
        uint64_t want = next_piece(j, s.piece, done, len);
        const uint64_t seq = s.produced.load(std::memory_order_relaxed);
        if (!wait_ready(j, s.ring.room, s.room_sleepers,
                        [&s, seq] { return seq - min_consumed(s) < FILE_JOB_RING_SLOTS; })) {
            stop_check(j);
            return -1;
        }
        auto slot = static_cast<uint32_t>(seq % FILE_JOB_RING_SLOTS);
        uint64_t got = 0;
        int r = read_piece(j, s.ring.data + slot * s.piece, want, off + static_cast<int64_t>(done), done == 0, &got);
        if (r < 0 || stop_check(j)) {  // a stop during the read ends the range here
            rc = -1;
            break;
        }
        bool end = r == 0 || done + got == len;
        s.pieces[slot] = file_job_piece{got, done, end};
        s.produced.store(seq + 1);
        wake(s, s.more, s.more_sleepers);
        done += got;
        if (end) break;
    }
    // Also after a failure: the pieces handed over are done before the job
    // is touched again.
    const uint64_t seq = s.produced.load(std::memory_order_relaxed);
    if (!wait_ready(j, s.ring.room, s.room_sleepers, [&s, seq] { return min_consumed(s) == seq; })) {
        stop_check(j);
        return -1;
    }
    return rc;
}

bool join_lanes(file_job* j) {
    file_job_lanes_state& s = j->lanes;
    // The lanes look at the stop at once, not at the end of their bounded wait.
    if (s.ring.lock) {
        os_mutex_guard g(s.ring.lock);
        os_cond_broadcast(s.more);
        os_cond_broadcast(s.ring.room);
    }
    bool joined = true;
    const os_end_bound bound = os_end_within(OS_END_CALL_MS);
    for (uint32_t l = 0; l < s.started; l++) {
        if (os_thread_end(s.threads[l], bound)) joined = false;
        s.threads[l] = nullptr;
    }
    return joined;
}

void free_lanes(file_job* j) {
    file_job_lanes_state& s = j->lanes;
    s.started = 0;
    free_ring(s.ring);
    os_cond_free(s.more);
    s.more = nullptr;
}

}  // namespace file_job_engine
