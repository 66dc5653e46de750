// The job engine's own state: the read cache and each mode's record, which
// file_job_init makes beside the job and its last holder frees (file_job.h
// describes the modes and who may touch what from which thread). Used by
// file_job*.cpp only, and by the tests that look inside a mode.
#pragma once

#include <atomic>
#include <cstdint>

#include "libjob/file_job.h"
#include "libjob/read_cache.h"

struct thread_pool;
struct os_thread_ctx;
struct os_mutex;
struct os_cond;

// Slots of the lanes' ring.
inline constexpr uint32_t FILE_JOB_RING_SLOTS = 8;
// The pool's ring of runs takes at most this many bytes, whatever the block
// size and the processors: fewer runs are in flight as the blocks grow. A
// block of more than half of it (two runs: one read while one is worked)
// goes to the lanes instead, which take it in pieces.
inline constexpr uint64_t FILE_JOB_POOL_RING_BYTES = 64u << 20;
// Reader threads of the caller_reading mode at most, and the slots of their ring.
inline constexpr uint32_t FILE_JOB_MAX_READERS = 3;
inline constexpr uint32_t FILE_JOB_READ_SLOTS = 8;

// One piece in the ring of the lanes.
struct file_job_piece {
    uint64_t len;
    uint64_t pos;
    bool end;
};

// A ring of page-aligned buffers and what guards the hand-over of its slots.
struct file_job_ring {
    uint8_t* data;
    os_mutex* lock;
    os_cond* room;  // a slot came free
};

// A lane's thread argument.
struct file_job_lane {
    file_job* job;
    uint32_t index;
};

// One slot of the pool: a run of blocks and its task.
struct file_job_slot {
    file_job* job;
    uint8_t* data;
    uint64_t len;
    uint32_t first;
    file_job_slot* next_free;
};

// The caller mode: one piece buffer.
struct file_job_caller_state {
    uint8_t* buf;
    uint64_t piece;  // bytes per piece
};

// The caller_reading mode (beside the caller mode's buffer, into which the
// caller's thread reads what the readers did not): the reader threads and
// their ring. A range is posted by the caller's thread (off, len, open);
// each reader takes its next piece under the ring's lock (seq, the piece at
// pos, as next_piece cuts it), reads it into slot seq % FILE_JOB_READ_SLOTS
// once the caller is through with the piece that slot held, and tells how
// it went in filled. The caller's thread takes the pieces in order of seq.
struct file_job_reading_state {
    file_job_ring ring;  // FILE_JOB_READ_SLOTS slots of piece bytes; its lock
                         // guards the range and the taking; room: consumed moved
    uint64_t piece;      // bytes per slot
    os_cond* more;       // a range was posted
    os_cond* ready;      // a piece was read, or given up
    // The posted range, and the next piece to take: its position in the
    // range and its number (counted since the set-up).
    int64_t off;
    uint64_t len;
    uint64_t pos;
    uint64_t taken;
    // Pieces are left to take in the posted range (cleared by the reader
    // that takes the last, at a piece not read whole, or by the caller).
    std::atomic<bool> open;
    // The caller's thread reads the rest of the range itself: the readers
    // read nothing more of it.
    std::atomic<bool> given_up;
    // Per slot, the last piece told: 2 * (seq + 1), plus 1 when it was read whole.
    std::atomic<uint64_t> filled[FILE_JOB_READ_SLOTS];
    std::atomic<uint64_t> consumed;  // pieces the caller's thread is through with
    std::atomic<uint64_t> returned;  // pieces the readers are through with
    // Sleepers of more, ring.room and ready (see the lanes' record).
    std::atomic<uint32_t> more_sleepers;
    std::atomic<uint32_t> room_sleepers;
    std::atomic<uint32_t> ready_sleepers;
    uint32_t started;  // reader threads that run
    os_thread_ctx* threads[FILE_JOB_MAX_READERS];
};

// The lanes mode: the ring of pieces and the lanes' threads.
struct file_job_lanes_state {
    file_job_ring ring;                          // FILE_JOB_RING_SLOTS slots of piece bytes
    uint64_t piece;                              // bytes per slot
    file_job_piece pieces[FILE_JOB_RING_SLOTS];  // what each slot holds
    os_cond* more;                               // a piece was committed
    // Pieces committed since the set-up, and those each lane is through
    // with. A thread that finds nothing to do spins a little, then sleeps on
    // its condition after counting itself in its sleepers; the other side
    // wakes it only when it counts sleepers.
    std::atomic<uint64_t> produced;
    std::atomic<uint64_t> consumed[FILE_JOB_MAX_LANES];
    std::atomic<uint32_t> more_sleepers;
    std::atomic<uint32_t> room_sleepers;
    uint32_t started;  // lanes with a thread of their own; lane 0 also does
                       // the work of lanes [started, lanes)
    file_job_lane arg[FILE_JOB_MAX_LANES];
    os_thread_ctx* threads[FILE_JOB_MAX_LANES];  // [0] the consumer thread
};

// The pool modes: the pool and its ring of slots.
struct file_job_pool_state {
    thread_pool* pool;
    file_job_ring ring;  // nslots slots of run bytes
    uint64_t run;        // bytes per slot: whole blocks
    uint32_t nslots;
    file_job_slot* slots;       // every slot
    file_job_slot* free_slots;  // the slots no task holds
    // pool_reading: the range the tasks read through shared_read; its runs
    // of one slot each are taken in turn from next; failed ends the taking.
    int64_t read_off;
    uint64_t read_len;
    uint64_t read_runs;
    std::atomic<uint64_t> read_next;
    std::atomic<uint32_t> read_failed;
};

// What the engine keeps beside the job's public record.
struct file_job_state {
    read_cache* cache;      // none: blocks are read directly
    uint64_t blocks;        // blocks per chunk
    uint8_t attr_copy[16];  // the thread options of the job's threads (the job's attr points here)
    // The end of the range being read: nothing at or past it is read, by
    // any mode. The caller never says which range comes next, so the read
    // cache reads ahead only up to here.
    int64_t range_end;
    file_job_caller_state caller;
    file_job_reading_state reading;
    file_job_lanes_state lanes;
    file_job_pool_state pool;
};
