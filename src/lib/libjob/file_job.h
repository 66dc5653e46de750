// The engine room shared by the hash and the byte-count jobs: ranges of a
// source are read and handed to the owner's work in one of five modes
// (file_job_mode), chosen once per job by file_job_choose:
//   - caller: the caller's thread itself, piece by piece right after each
//     read: when the work costs less than the reading (XXH3 alone), where a
//     lane would only fetch every byte from the reader's caches, for ranges
//     of two bytes or less, or when no lane thread can be had;
//   - caller_reading: the caller mode for cheap work when threads are
//     allowed, a read call may run on several threads at once, the ranges
//     are long and there are three processors or more: two or three reader
//     threads read the pieces ahead into a small ring, and the caller's
//     thread takes them in order and does the work on each as the caller
//     mode does, while it is still in the processors' shared caches. A
//     range that does not lie inside the known size is read as in the
//     caller mode, and so is the rest of a range from its first piece the
//     readers did not read whole;
//   - lanes: one consumer thread and, when the owner asks for more, helper
//     threads, each of which takes every piece of the range in order from a
//     small ring of buffers. A piece is read straight into its ring slot and
//     every lane reads it there; the slot is read into again once every lane
//     is through with it. The ring is a few MiB whatever the range, so the
//     bytes read are still in the processor's caches when they are digested;
//   - pool: a thread pool fed runs of whole blocks from a ring of slots the
//     caller reads into, each slot given back by its task;
//   - pool_reading: the same pool, whose tasks read their runs themselves,
//     each into a slot of its own, through a read call that may run on
//     several threads at once; a range that does not lie inside the known
//     size, that the owner cannot mark, or whose reading on the pool fails
//     is read as in the pool mode.
// Each mode keeps its state in a record of its own, beside the job's public
// record (file_job_state.h, the engine's own), and its code in a file of its
// own (file_job_caller.cpp, file_job_caller_reading.cpp, file_job_lanes.cpp,
// file_job_pool.cpp, file_job_pool_reading.cpp); what they share is in
// file_job.cpp and file_job_engine.h.
//
// The rules the engine and its owners keep:
//   - A range is read and nothing past it: the read cache, the lanes' ring,
//     the reader threads and the pool's tasks read ahead only inside the
//     range being read (range_end), since a source may fail right behind it
//     (an unreadable sector past a counted range must not fail the range).
//   - The caller's thread (the one that calls file_job_setup, file_job_run and
//     file_job_exit) makes every call on pread and vperror, writes the error
//     record, last_len and range_end, calls ops->share once at the set-up
//     before any thread of the job starts, and ops->mark and ops->rollback
//     only while no task of the pool runs.
//   - ops->piece runs for one lane on one thread at a time and sees every
//     piece of a range, in order: the owner's state of a lane (its share of
//     the whole-stream digests, its open block) needs no lock. It runs on the
//     lane's thread, on lane 0's thread for the lanes that got no thread, or
//     on the caller's thread in the caller and caller_reading modes. The
//     caller_reading mode hands over the very pieces the caller mode does
//     (next_piece), each once it is read whole.
//   - ops->batch runs on the pool's threads, several at once (and on the
//     caller's thread when the pool takes no more tasks). It gets whole
//     blocks (the last of a range possibly short) and never touches the state
//     ops->piece uses (whole-stream contexts, a lane's open block): only what
//     is safe from several threads at once (sums under their own lock).
//   - shared_read runs on the pool's threads or the reader threads at
//     distinct offsets; its failures are not reported: the range (pool
//     modes), or the rest of it from the first piece not read whole
//     (caller_reading), is read through pread on the caller's thread, which
//     reports what goes wrong. The reader threads touch only their ring's
//     slots and its hand-over state, never the owner's state.
//   - When file_job_run returns, every piece and run it handed over is done
//     and no task holds a slot: the owner may read and change its state
//     until the next range.
//   - The stop: the job's own request (stop, whose parent is the caller's
//     caller_stop: file_job_stop ends this job alone, the caller's request
//     ends it too) is read in one place (file_job_stopped); every wait looks
//     at it at least every PL_STOP_POLL_MS, and every task of the pool that
//     reads and every reader thread look at it before each read. A stopped
//     job fails every range ("stopped", VERR_CANCELLED) and is good only for
//     file_job_exit.
//   - The record is counted: its owner holds it, and so does every lane
//     thread, every reader thread and the pool while they run. file_job_exit
//     asks the threads to end and joins them within one bound
//     (OS_END_CALL_MS); file_job_release then drops the owner's hold. A lane
//     or reader thread lets go of its hold as the last thing it does. The
//     last holder - the owner, or a thread left behind by the join once its
//     call returns - frees the buffers, the read cache, lets go of
//     caller_stop and of arg (arg_release) and frees the owner's record
//     (ops->free_owner), so that a thread left behind never touches freed
//     memory and nothing is leaked on purpose.
//
// Its callers are the hash and the byte-count jobs (file_hash.cpp,
// file_bcount.cpp).
#pragma once

#include <atomic>
#include <cstdint>

#include "libpal/basic/stop_flag.h"
#include "libpal/basic/verr.h"
#include "libpal/os/os_thread.h"
#include "libjob/read_cache.h"

struct file_job_state;

// At most this many lanes (consumer thread and helpers) per job.
inline constexpr uint32_t FILE_JOB_MAX_LANES = 12;

enum class file_job_mode : uint8_t {
    caller,          // the caller's thread does the work right after each read
    caller_reading,  // the same, on pieces reader threads read ahead into a ring
    lanes,           // lane threads take every piece from a ring
    pool,            // the caller reads runs of blocks, the pool's tasks work them
    pool_reading,    // the pool's tasks read their runs too, where a range allows
};

// The mode's name in the log.
const char* file_job_mode_name(file_job_mode mode);

// What a job does with its data, and its own log texts.
struct file_job_ops {
    // Bytes [pos, pos + len) of the current range (pos counted from the
    // range's start), on lane `lane`: every lane sees every piece of a range
    // in order. A piece holds whole blocks or lies inside one block; end
    // marks the last piece of the range (then len may be 0).
    void (*piece)(void* owner, uint32_t lane, const uint8_t* data, uint64_t len, uint64_t pos, bool end);
    // A run of blocks on a pool thread: len bytes of whole blocks (the last
    // possibly short), the first of them block number first of the range.
    void (*batch)(void* owner, const uint8_t* data, uint64_t len, uint32_t first);
    // Shares the work out over at most `lanes` lanes (the caller and lanes
    // modes): the lanes used, 1 or more. None: one lane.
    uint32_t (*share)(void* owner, uint32_t lanes);
    // Pool modes: before a range read on the pool's threads, mark notes what
    // the owner has added up (false: it cannot, and the range is read on the
    // caller's thread); when that range must be read again on the caller's
    // thread, rollback returns to the mark (false: it could not, and the
    // range fails). None: ranges are always read on the caller's thread.
    bool (*mark)(void* owner);
    bool (*rollback)(void* owner);
    // Frees the owner's record (which holds the job) once the job's last
    // holder has let go.
    void (*free_owner)(void* owner);
    const char* thread_name;  // the consumer thread (lane 0)
    const char* helper_name;  // the helper threads (lanes 1 ...), with share
    const char* pool_name;    // the pool's threads
    const char* reader_name;  // the reader threads of the caller_reading mode
    // Logged when the ring cannot be made: the format takes one long long,
    // the chunk size or (queue_fail_bs) the block size.
    const char* queue_fail_fmt;
    bool queue_fail_bs;
    // Logged when the pool's slots cannot be made (none: not logged).
    const char* pool_buf_fail_fmt;
    // Logged in the pool modes for a range longer than the chunk (none:
    // "len=... > max_len=...").
    const char* pool_block_fail_text;
};

// What file_job_init receives: the source and the owner.
struct file_job_param {
    const file_job_ops* ops;
    void* owner;
    void* arg;                // handed to the read and error calls
    file_read_fn pread;       // none: os_file_pread on arg
    // A read call on arg that may run on several threads at once at distinct
    // offsets, touches nothing the job or pread shares and reports nothing
    // (none: ranges are read on the caller's thread only). In the
    // pool_reading mode a range inside the known total size is read by the
    // pool's tasks through it; when any of its reads fails, comes back short
    // or meets a stop, the range is taken back and read again through pread
    // on the caller's thread, which reports what went wrong. In the
    // caller_reading mode the reader threads read the pieces of such a range
    // through it; from the first piece they did not read whole, the caller's
    // thread reads the rest of the range through pread.
    file_read_fn shared_read;
    file_error_fn vperror;    // with a caller's read call: explains its failures
    verr_info* verr;
    int64_t total;            // size of the source, 0 unknown
    uint64_t bs;
    const void* attr;         // 16-byte thread options of the job's threads, or none
    // The caller's stop request, or none: set, it stops the job as
    // file_job_stop does, also while a pool task is inside a read. Held by
    // the job (stop_flag_hold) while it lives.
    const stop_flag* caller_stop;
    // Optional: a hold on arg for as long as the job lives, its threads
    // left behind included: arg_hold at file_job_init, arg_release when the
    // job is freed.
    void (*arg_hold)(void* arg);
    void (*arg_release)(void* arg);
    // Reads go through a read cache of this many bytes (0: none, blocks are
    // read directly).
    uint64_t cache_size;
};

// What the owner asks of its job at the set-up.
struct file_job_wish {
    bool threads;      // the caller allows threads beside its own (conv=cal_one_task: not)
    bool in_order;     // the work needs every piece in order (a whole-stream digest): no pool
    // The work costs less than reading its data: it runs on the caller's
    // thread right after each read, while the piece is still in that
    // processor's caches (a lane on another processor would have to fetch
    // every byte from there).
    bool cheap;
    uint32_t pool_busy;  // pool: workers the work can keep busy while one thread reads (0: every worker)
};

// The job's public record: its parameters (attr pointing at the engine's
// copy), what the set-up chose, the stop and the holds. The engine's own
// state - the read cache and each mode's record - lies beside it
// (file_job_state.h), made by file_job_init and freed by the last holder.
struct file_job : file_job_param {
    uint64_t chunk;          // bytes per range at most; 0 before a set-up that succeeded
    uint32_t cpus;           // processors the job spreads over (the pool's size)
    file_job_mode mode;      // set by the set-up
    uint32_t lane_count;     // lanes the owner shares its work over (1 or more)
    stop_flag stop;          // the job's own request; its parent is caller_stop
    std::atomic<uint32_t> refs;  // the owner, each running lane or reader thread, the pool
    uint64_t last_len;       // bytes the last range read (its end may come early)
    file_job_state* state;   // the engine's own; none when file_job_init could not make it
    bool left;               // an end left a thread behind (file_job_end)
};

// Fills the record from the parameters, with the owner as its one holder;
// no threads yet. 0, or -8 when the engine's state or the read cache cannot
// be made (error record filled; the job is still ended with file_job_close).
int file_job_init(file_job* j, const file_job_param* p);
// Starts the pool of one thread per processor before the set-up, for an
// owner whose open fails without it: 0, or -8 with "thread_pool_init
// failed" logged and the error record filled.
int file_job_pool_start(file_job* j);
// Blocks per chunk of chunk bytes in blocks of bs, rounded up: 0 when it is
// none or more than a range's block numbers take.
uint64_t file_job_blocks(uint64_t chunk, uint64_t bs);
// Sizes the job for ranges of at most chunk bytes (rounded up to whole
// blocks), chooses its mode, lets the owner share its work out and makes
// what the mode needs: the pool and its slots, the ring and the lanes'
// threads, or the caller's piece buffer (also when no lane thread can be
// had), with the readers' ring and threads in the caller_reading mode (the
// caller mode when no reader thread can be had). 0, or -8 / -2 with the
// error record filled.
int file_job_setup(file_job* j, uint64_t chunk, const file_job_wish& wish);
// 0 for a range of the offset space, else -1 with the error record filled.
int file_job_check_range(file_job* j, int64_t off, uint64_t len);
// Reads [off, off + len) and hands its blocks over, then waits until all
// are done: 0, or -1 with the error record filled. The range must be set up
// and may not exceed the chunk. The end of the data inside the range ends
// it; no data at off, or the data ending short of a known total size, is
// the end of the file (-110).
int file_job_run(file_job* j, int64_t off, uint64_t len);
// Asks a running range to end (from any thread): it returns -1 at the next
// block or wait. The job is then good only for file_job_close.
void file_job_stop(file_job* j);
// The job's own stop or the caller's stop request is set (inline: the
// lanes' spin loops ask it).
inline bool file_job_stopped(const file_job* j) { return stop_flag_set(&j->stop); }
// Stops the job and joins its threads within `bound`, which the caller may
// share with other groups of threads it ends (the jobs of both sides of a
// compare): 0, or -1 when a thread still in its call was left behind
// (logged). The job is then good only for file_job_close, which keeps this
// outcome and waits no more.
int file_job_end(file_job* j, os_end_bound bound);
// The owner's end of its job: stops it, joins its threads within one bound
// and drops the owner's hold; the last holder frees everything the job
// made, lets go of caller_stop and arg, and frees the owner's record. 0, or
// -1 when a thread still in its call was left behind (logged; it frees the
// job when it returns).
int file_job_close(file_job* j);
