// What the job engine's modes share, and each mode's calls (file_job.h
// describes the modes and the rules). Used by file_job*.cpp only.
#pragma once

#include <cstdint>

#include "libjob/file_job.h"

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
// Reads one piece of a range through pread (and the read cache) on the
// caller's thread: 1 all of it, 0 the end of the data within the range (a
// short piece, or none at all after the first piece), -1 a failure (error
// record filled). Nothing at the start of a range, or the data ending short
// of a known total size, is the end of the file (-110).
int read_piece(file_job* j, uint8_t* buf, uint64_t len, int64_t off, bool first, uint64_t* got);
// slots * bytes of page-aligned memory, or none.
uint8_t* ring_alloc(uint64_t slots, uint64_t bytes);
// Makes the ring's lock, its room condition and its slots * bytes of
// buffers: false when any cannot be had (free_ring frees what was made).
bool make_ring(file_job_ring& r, uint64_t slots, uint64_t bytes);
void free_ring(file_job_ring& r);

// The caller mode: 0, or -8 with the error record filled.
int setup_caller(file_job* j);
int run_caller(file_job* j, int64_t off, uint64_t len);
void free_caller(file_job* j);

// The lanes mode: true when at least the consumer thread runs.
bool setup_lanes(file_job* j);
int run_lanes(file_job* j, int64_t off, uint64_t len);
// Wakes and joins the lanes' threads within one bound: false when one is
// left behind (it holds the job until it ends).
bool join_lanes(file_job* j);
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
bool join_pool(file_job* j);
void free_pool(file_job* j);

}  // namespace file_job_engine
