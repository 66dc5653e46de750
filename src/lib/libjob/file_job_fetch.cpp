// The fetcher: the reads of the caller's thread, made on a thread of the job
// while the caller's thread waits for each together with the stop. A read
// of a plain local file that does not come back (a stalled disk below it, a
// network or FUSE file that no longer answers) then holds only the fetcher:
// a stop ends the range at once, and the job's end joins the fetcher within
// its bound and leaves it behind, inside its read, holding the job (and so
// the buffer it reads into) until the read returns.
#include <cerrno>

#include "libjob/file_job_engine.h"
#include "libpal/os/os_thread.h"

namespace file_job_engine {

namespace {

int32_t fetch_loop(void* arg) {
    auto* j = static_cast<file_job*>(arg);
    file_job_fetch_state& f = j->state->fetch;
    uint64_t done = 0;
    while (wait_ready(j, f.lock, f.asked_cond, f.ask_sleepers,
                      [&f, done] { return f.asked.load(std::memory_order_acquire) != done; })) {
        done = f.asked.load(std::memory_order_acquire);
        f.got = file_read_full(j->shared_read, j->arg, f.buf, f.len, f.off);
        f.answered.store(done, std::memory_order_release);
        wake(f.lock, f.answered_cond, f.answer_sleepers);
    }
    // The thread's hold on the job: the last thing it touches.
    file_job_release(j);
    return 0;
}

}  // namespace

bool setup_fetch(file_job* j) {
    file_job_fetch_state& f = j->state->fetch;
    f.lock = os_mutex_new();
    f.asked_cond = os_cond_new();
    f.answered_cond = os_cond_new();
    if (f.lock && f.asked_cond && f.answered_cond) f.thread = start_thread(j, j->ops->fetch_name, fetch_loop, j);
    if (f.thread) return true;
    free_fetch(j);
    return false;
}

int64_t caller_read(void* job, void* buf, int64_t len, int64_t off) {
    auto* j = static_cast<file_job*>(job);
    file_job_fetch_state& f = j->state->fetch;
    if (!f.thread) return file_read_once(j->pread, j->arg, buf, static_cast<uint64_t>(len), off);
    if (file_job_stopped(j)) {
        errno = EINTR;
        return -1;
    }
    f.buf = static_cast<uint8_t*>(buf);
    f.len = static_cast<uint64_t>(len);
    f.off = off;
    const uint64_t seq = f.asked.load(std::memory_order_relaxed) + 1;
    f.asked.store(seq, std::memory_order_release);
    wake(f.lock, f.asked_cond, f.ask_sleepers);
    if (!wait_ready(j, f.lock, f.answered_cond, f.answer_sleepers,
                    [&f, seq] { return f.answered.load(std::memory_order_acquire) == seq; })) {
        errno = EINTR;
        return -1;
    }
    if (f.got == len) return len;
    if (file_job_stopped(j)) {
        errno = EINTR;
        return -1;
    }
    return file_read_once(j->pread, j->arg, buf, static_cast<uint64_t>(len), off);
}

bool join_fetch(file_job* j, os_end_bound bound) {
    file_job_fetch_state& f = j->state->fetch;
    if (!f.thread) return true;
    return end_threads(f.lock, {f.asked_cond, f.answered_cond}, &f.thread, 1, bound);
}

void free_fetch(file_job* j) {
    file_job_fetch_state& f = j->state->fetch;
    f.thread = nullptr;
    os_cond_free(f.asked_cond);
    os_cond_free(f.answered_cond);
    os_mutex_free(f.lock);
    f.asked_cond = f.answered_cond = nullptr;
    f.lock = nullptr;
}

}  // namespace file_job_engine
