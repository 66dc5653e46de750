// What the job engine's modes share, and each mode's calls (file_job.h
// describes the modes and the rules, file_job_state.h holds their records).
// Used by file_job*.cpp only, and by the tests of the choice of mode.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>

#include "libjob/file_job.h"
#include "libjob/file_job_state.h"
#include "libpal/memory/mem_wait.h"
#include "libpal/os/os_thread.h"

// Everything the mode depends on.
struct file_job_inputs {
    file_job_wish wish;
    uint64_t chunk;         // bytes per range at most
    uint32_t cpus;          // processors the job spreads over
    bool shared_read;       // a read call for the pool's or the reader threads
    bool mark_rollback;     // the owner's mark and rollback
    uint64_t bs;            // bytes per block (0: not known)
};

// The choice: the mode, and the lanes the owner may share its work over.
struct file_job_choice {
    file_job_mode mode;
    uint32_t lanes;
};

// The mode and the lanes of a job from all it depends on, logged at dbg.
file_job_choice file_job_choose(const file_job_inputs& in, const char* name);
// Stops the job and joins its threads within one bound: true when all
// ended. A thread still in its call is left behind (logged) and keeps the
// job until it returns.
bool file_job_exit(file_job* j);
// Drops one hold on the job (the owner's after file_job_exit, or a
// thread's); the last frees everything the job made, lets go of
// caller_stop and arg, and frees the owner's record.
void file_job_release(file_job* j);
// Fills the error record for a failed range.
void file_job_fail(file_job* j, int32_t code, const char* text);

namespace file_job_engine {

// The waits sleep on conditions, which the job's own stop (file_job_exit)
// wakes at once; the caller's stop request cannot wake them, so they look at
// it every PL_STOP_POLL_MS. The exit joins the threads within
// OS_END_CALL_MS together.

// The job is stopped: fills the error record ("stopped") and says so.
bool stop_check(file_job* j);
// Bytes per piece of the caller's buffer and of the lanes' ring slots:
// whole blocks, or a part of one block, and never more than the chunk.
uint64_t piece_bytes(const file_job* j);
// The next piece of a range whose first done bytes are read: whole blocks,
// or the rest of one block, at most piece bytes.
uint64_t next_piece(const file_job* j, uint64_t piece, uint64_t done, uint64_t len);
// Reads one piece of a range through pread (and the read cache, which reads
// ahead up to the range's end, range_end) on the caller's thread: 1 all of
// it, 0 the end of the data within the range (a short piece, or none at all
// after the first piece), -1 a failure (error record filled). Nothing at
// the start of a range, or the data ending short of a known total size, is
// the end of the file (-110).
int read_piece(file_job* j, uint8_t* buf, uint64_t len, int64_t off, bool first, uint64_t* got);
// The piece of len bytes is read past the read cache, as read_piece reads
// it: there is none, or the piece is large enough to go straight into its
// buffer (the cache is dropped then).
bool piece_reads_direct(const file_job* j, uint64_t len);
// [off, off + len) is not empty and lies inside the known total size: a
// range that reaches past it ends short, which only pread on the caller's
// thread tells.
bool range_inside_total(const file_job* j, int64_t off, uint64_t len);
// slots * bytes of page-aligned memory, or none.
uint8_t* ring_alloc(uint64_t slots, uint64_t bytes);
// Makes the ring's lock, its room condition and its slots * bytes of
// buffers: false when any cannot be had (free_ring frees what was made).
bool make_ring(file_job_ring& r, uint64_t slots, uint64_t bytes);
void free_ring(file_job_ring& r);

// Spins before a thread sleeps: a piece takes some tens of microseconds to
// read or digest, far less than a sleep and a wake-up cost on a busy machine.
inline constexpr uint32_t k_spin_rounds = 4096;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Waits until ready() holds: false when a stop came first. Spins a while,
// then sleeps on c under lock, counted in sleepers (the waker's test of that
// count and this thread's test of ready() after counting itself cannot both
// miss).
template <class Ready>
bool wait_ready(file_job* j, os_mutex* lock, os_cond* c, std::atomic<uint32_t>& sleepers, Ready ready) {
    for (uint32_t i = 0; i < k_spin_rounds; i++) {
        if (ready()) return true;
        if (file_job_stopped(j)) return false;
        cpu_relax();
    }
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

// Wakes the sleepers of c (under lock) after a change their ready() looks at.
inline void wake(os_mutex* lock, os_cond* c, const std::atomic<uint32_t>& sleepers) {
    if (sleepers.load() == 0) return;
    os_mutex_guard g(lock);
    os_cond_broadcast(c);
}

// Starts a thread of the job, which holds the job while it runs (it lets go
// with file_job_release as the last thing it does): none when it cannot be
// had.
os_thread_ctx* start_thread(file_job* j, const char* name, os_thread_fn fn, void* arg);
// Starts threads [0, n) of a group into threads, thread i named name(i) and
// running fn on arg(i), up to the first that cannot be had; started counts
// them, changed under lock (the group's threads may read it): false when
// none started.
template <class Name, class Arg>
bool start_threads(file_job* j, uint32_t n, os_thread_fn fn, Name name, Arg arg, os_thread_ctx** threads,
                   os_mutex* lock, uint32_t& started) {
    for (uint32_t i = 0; i < n; i++) {
        os_thread_ctx* t = start_thread(j, name(i), fn, arg(i));
        if (!t) break;
        threads[i] = t;
        os_mutex_guard g(lock);
        started = i + 1;
    }
    return started > 0;
}
// Wakes every sleeper of the conditions (lock may be none: nothing was
// made) so that the threads see the stop at once, and ends the threads
// within the bound, clearing their slots: false when one is left behind (it
// holds the job until it ends).
bool end_threads(os_mutex* lock, std::initializer_list<os_cond*> conds, os_thread_ctx** threads, uint32_t n,
                 os_end_bound bound);

// The caller mode: 0, or -8 with the error record filled.
int setup_caller(file_job* j);
int run_caller(file_job* j, int64_t off, uint64_t len);
// The caller mode's reading and work of a range from its first done bytes
// on (done: where the range's last piece handed over ended).
int caller_pieces(file_job* j, int64_t off, uint64_t len, uint64_t done);
// Hands one piece of a range to every lane's share of the work.
void hand_over(file_job* j, const uint8_t* data, uint64_t len, uint64_t pos, bool end);
void free_caller(file_job* j);

// The caller_reading mode, beside the caller mode's set-up: true when at
// least one reader thread runs.
bool setup_caller_reading(file_job* j);
int run_caller_reading(file_job* j, int64_t off, uint64_t len);
// Wakes and joins the reader threads within the bound: false when one is
// left behind (it holds the job until it ends).
bool join_readers(file_job* j, os_end_bound bound);
void free_caller_reading(file_job* j);

// The lanes mode: true when at least the consumer thread runs.
bool setup_lanes(file_job* j);
int run_lanes(file_job* j, int64_t off, uint64_t len);
// Wakes and joins the lanes' threads within the bound: false when one is
// left behind (it holds the job until it ends).
bool join_lanes(file_job* j, os_end_bound bound);
void free_lanes(file_job* j);

// The pool modes: the pool (unless the owner started it) and its slots; 0,
// or -8 with the error record filled.
int setup_pool(file_job* j, uint32_t pool_busy);
int run_pool(file_job* j, int64_t off, uint64_t len);
int run_pool_reading(file_job* j, int64_t off, uint64_t len);
// Waits, bounded and looking at the stop, until no task of the pool runs:
// 0, or -1 on a stop (error record filled).
int wait_pool_tasks(file_job* j);
// Ends the pool: false when a worker is left behind (the pool, and so the
// job, are held until it ends).
bool join_pool(file_job* j, os_end_bound bound);
void free_pool(file_job* j);

}  // namespace file_job_engine
