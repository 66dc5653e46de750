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

// The lowest count of pieces any lane is through with.
uint64_t min_consumed(const file_job_lanes_state& s) {
    uint64_t m = s.consumed[0].load(std::memory_order_acquire);
    for (uint32_t l = 1; l < s.started; l++) {
        uint64_t c = s.consumed[l].load(std::memory_order_acquire);
        if (c < m) m = c;
    }
    return m;
}

int32_t lane_loop(void* arg) {
    const auto* la = static_cast<const file_job_lane*>(arg);
    const uint32_t me = la->index;
    file_job* j = la->job;
    file_job_lanes_state& s = j->state->lanes;
    for (;;) {
        const uint64_t mine = s.consumed[me].load(std::memory_order_relaxed);
        if (!wait_ready(j, s.ring.lock, s.more, s.more_sleepers,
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
        wake(s.ring.lock, s.ring.room, s.room_sleepers);
    }
}

}  // namespace

bool setup_lanes(file_job* j) {
    file_job_lanes_state& s = j->state->lanes;
    s.piece = piece_bytes(j);
    s.more = os_cond_new();
    if (!s.more || !make_ring(s.ring, FILE_JOB_RING_SLOTS, s.piece)) {
        LOG2(LOG2_ERR, "job", j->ops->queue_fail_fmt, static_cast<long long>(j->ops->queue_fail_bs ? j->bs : j->chunk));
        free_lanes(j);
        return false;
    }
    for (uint32_t l = 0; l < j->lane_count; l++) s.arg[l] = file_job_lane{j, l};
    // Lane 0 does the work of the lanes without a thread.
    auto name = [j](uint32_t l) { return l == 0 ? j->ops->thread_name : j->ops->helper_name; };
    auto arg = [&s](uint32_t l) { return static_cast<void*>(&s.arg[l]); };
    if (!start_threads(j, j->lane_count, lane_loop, name, arg, s.threads, s.ring.lock, s.started)) {
        free_lanes(j);
        return false;
    }
    return true;
}

int run_lanes(file_job* j, int64_t off, uint64_t len) {
    file_job_lanes_state& s = j->state->lanes;
    int rc = 0;
    for (uint64_t done = 0;;) {
        if (stop_check(j)) return -1;
        uint64_t want = next_piece(j, s.piece, done, len);
        const uint64_t seq = s.produced.load(std::memory_order_relaxed);
        if (!wait_ready(j, s.ring.lock, s.ring.room, s.room_sleepers,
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
        wake(s.ring.lock, s.more, s.more_sleepers);
        done += got;
        if (end) break;
    }
    // Also after a failure: the pieces handed over are done before the job
    // is touched again.
    const uint64_t seq = s.produced.load(std::memory_order_relaxed);
    if (!wait_ready(j, s.ring.lock, s.ring.room, s.room_sleepers, [&s, seq] { return min_consumed(s) == seq; })) {
        stop_check(j);
        return -1;
    }
    return rc;
}

bool join_lanes(file_job* j, os_end_bound bound) {
    file_job_lanes_state& s = j->state->lanes;
    // The lanes look at the stop at once, not at the end of their bounded wait.
    return end_threads(s.ring.lock, {s.more, s.ring.room}, s.threads, s.started, bound);
}

void free_lanes(file_job* j) {
    file_job_lanes_state& s = j->state->lanes;
    s.started = 0;
    free_ring(s.ring);
    os_cond_free(s.more);
    s.more = nullptr;
}

}  // namespace file_job_engine
