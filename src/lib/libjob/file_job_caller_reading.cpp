// The caller_reading mode: the work runs on the caller's thread as in the
// caller mode, piece by piece and in order, while reader threads read the
// pieces of a range ahead into a small ring through the shared read call.
// A piece the readers did not read whole - a read that failed, came back
// short or met a stop, or a piece small enough to go through the read cache
// - ends their part of the range: from that piece on, the caller's thread
// reads the rest as the caller mode does, so that whatever goes wrong is
// reported the one way it always is.
#include "libjob/file_job_engine.h"
#include "libpal/os/os_thread.h"

namespace file_job_engine {

namespace {

// What filled holds once piece seq is told: read whole or not.
constexpr uint64_t told(uint64_t seq, bool whole) { return 2 * (seq + 1) + (whole ? 1 : 0); }

uint8_t* slot_data(file_job_reading_state& s, uint64_t seq) {
    return s.ring.data + seq % FILE_JOB_READ_SLOTS * s.piece;
}

// A piece a reader took: its number, its offset in the source, its bytes.
struct taken_piece {
    uint64_t seq;
    int64_t off;
    uint64_t len;
};

// Takes the next piece of the posted range: false when none is left.
bool take_piece(file_job* j, taken_piece* p) {
    file_job_reading_state& s = j->state->reading;
    os_mutex_guard g(s.ring.lock);
    if (!s.open.load(std::memory_order_relaxed)) return false;
    p->seq = s.taken++;
    p->off = s.off + static_cast<int64_t>(s.pos);
    p->len = next_piece(j, s.piece, s.pos, s.len);
    s.pos += p->len;
    if (s.pos == s.len) s.open.store(false, std::memory_order_relaxed);
    return true;
}

// Reads a taken piece into its slot once the caller's thread is through
// with the piece the slot held: whether it was read whole. A piece the
// caller mode reads through the read cache, a stop and a range given up
// are not read. Even a piece not read waits for its slot: its reader tells
// it in the slot, and the slot's earlier piece must be told first, or its
// reader would overwrite the later word and the caller's thread wait for
// it for ever.
bool read_taken(file_job* j, const taken_piece& p) {
    file_job_reading_state& s = j->state->reading;
    const bool room = wait_ready(j, s.ring.lock, s.ring.room, s.room_sleepers, [&s, &p] {
        return p.seq - s.consumed.load(std::memory_order_acquire) < FILE_JOB_READ_SLOTS ||
               s.given_up.load(std::memory_order_acquire);
    });
    if (!room || s.given_up.load(std::memory_order_acquire) || file_job_stopped(j)) return false;
    if (!piece_reads_direct(j, p.len)) return false;
    return file_read_full(j->shared_read, j->arg, slot_data(s, p.seq), p.len, p.off) == static_cast<int64_t>(p.len);
}

int32_t reader_loop(void* arg) {
    auto* j = static_cast<file_job*>(arg);
    file_job_reading_state& s = j->state->reading;
    while (!file_job_stopped(j) && wait_ready(j, s.ring.lock, s.more, s.more_sleepers, [&s] {
               return s.open.load(std::memory_order_acquire);
           })) {
        taken_piece p;
        if (!take_piece(j, &p)) continue;
        const bool whole = read_taken(j, p);
        if (!whole) {
            // The readers take nothing more of this range.
            os_mutex_guard g(s.ring.lock);
            s.open.store(false, std::memory_order_relaxed);
        }
        s.filled[p.seq % FILE_JOB_READ_SLOTS].store(told(p.seq, whole), std::memory_order_release);
        s.returned.fetch_add(1, std::memory_order_acq_rel);
        wake(s.ring.lock, s.ready, s.ready_sleepers);
    }
    // The thread's hold on the job: the last thing it touches.
    file_job_release(j);
    return 0;
}

// Hands the range to the readers: the number of its first piece. No reader
// holds a piece of an earlier range by now.
uint64_t post_range(file_job* j, int64_t off, uint64_t len) {
    file_job_reading_state& s = j->state->reading;
    uint64_t first = 0;
    {
        os_mutex_guard g(s.ring.lock);
        s.off = off;
        s.len = len;
        s.pos = 0;
        first = s.taken;
        s.consumed.store(first, std::memory_order_release);
        s.given_up.store(false, std::memory_order_release);
        s.open.store(true, std::memory_order_release);
    }
    wake(s.ring.lock, s.more, s.more_sleepers);
    return first;
}

// The caller's thread reads the rest of the range itself: the readers take
// nothing more of it, read nothing they have not begun, and are through
// with every piece they took when this returns (false: a stop came first).
bool give_up(file_job* j) {
    file_job_reading_state& s = j->state->reading;
    uint64_t taken = 0;
    {
        os_mutex_guard g(s.ring.lock);
        s.open.store(false, std::memory_order_relaxed);
        s.given_up.store(true, std::memory_order_release);
        taken = s.taken;
    }
    wake(s.ring.lock, s.ring.room, s.room_sleepers);
    return wait_ready(j, s.ring.lock, s.ready, s.ready_sleepers,
                      [&s, taken] { return s.returned.load(std::memory_order_acquire) == taken; });
}

}  // namespace

bool setup_caller_reading(file_job* j) {
    file_job_reading_state& s = j->state->reading;
    s.piece = piece_bytes(j);
    s.more = os_cond_new();
    s.ready = os_cond_new();
    if (!s.more || !s.ready || !make_ring(s.ring, FILE_JOB_READ_SLOTS, s.piece)) {
        free_caller_reading(j);
        return false;
    }
    // The caller's thread and the readers, one processor each.
    const uint32_t readers = j->cpus - 1 < FILE_JOB_MAX_READERS ? j->cpus - 1 : FILE_JOB_MAX_READERS;
    auto name = [j](uint32_t) { return j->ops->reader_name; };
    auto arg = [j](uint32_t) { return static_cast<void*>(j); };
    if (!start_threads(j, readers, reader_loop, name, arg, s.threads, s.ring.lock, s.started)) {
        free_caller_reading(j);
        return false;
    }
    return true;
}

int run_caller_reading(file_job* j, int64_t off, uint64_t len) {
    file_job_reading_state& s = j->state->reading;
    // A range of one piece leaves the caller's thread nothing to do beside
    // the reading.
    if (len <= s.piece || !range_inside_total(j, off, len)) return run_caller(j, off, len);
    uint64_t seq = post_range(j, off, len);
    uint64_t done = 0;
    for (;;) {
        if (stop_check(j)) return -1;
        const uint64_t want = next_piece(j, s.piece, done, len);
        std::atomic<uint64_t>& state = s.filled[seq % FILE_JOB_READ_SLOTS];
        if (!wait_ready(j, s.ring.lock, s.ready, s.ready_sleepers,
                        [&state, seq] { return state.load(std::memory_order_acquire) >= told(seq, false); })) {
            stop_check(j);
            return -1;
        }
        if (state.load(std::memory_order_acquire) != told(seq, true)) break;
        // A stop during the read ends the range here, as in the caller mode.
        if (stop_check(j)) return -1;
        // The caller mode reads such a piece past the read cache, dropping it.
        if (j->state->cache) read_cache_reset(j->state->cache);
        j->last_len += want;
        const bool end = done + want == len;
        hand_over(j, slot_data(s, seq), want, done, end);
        done += want;
        s.consumed.store(++seq, std::memory_order_release);
        wake(s.ring.lock, s.ring.room, s.room_sleepers);
        if (end) return 0;
    }
    if (!give_up(j)) {
        stop_check(j);
        return -1;
    }
    return caller_pieces(j, off, len, done);
}

bool join_readers(file_job* j, os_end_bound bound) {
    file_job_reading_state& s = j->state->reading;
    // The readers look at the stop at once, not at the end of their bounded wait.
    return end_threads(s.ring.lock, {s.more, s.ring.room, s.ready}, s.threads, s.started, bound);
}

void free_caller_reading(file_job* j) {
    file_job_reading_state& s = j->state->reading;
    s.started = 0;
    free_ring(s.ring);
    os_cond_free(s.more);
    os_cond_free(s.ready);
    s.more = nullptr;
    s.ready = nullptr;
}

}  // namespace file_job_engine
