// The stop request: a record that one thread sets and long waits and loops
// elsewhere look at, so that a caller can end a connect, a network wait, a
// transfer, a hash range or a whole run from another thread. The engine
// makes one per run and hands it through the block layer's open to the
// drivers, the file layer, the device's jobs, the remote client and the
// network channels.
//
// A record with a parent also sees its parent's request (and so on up): a
// job or a read-ahead keeps a record of its own, whose parent is the run's,
// so that it can be ended alone while the run's stop ends them all.
//
// A record made by stop_flag_new is counted: whatever may read it after its
// maker has let go - a device, a job, a thread left behind by a bounded join
// - holds it (stop_flag_hold) and lets it go (stop_flag_release); the last
// holder frees it. Such a record also has a wake-up descriptor that its
// request makes readable, so that descriptor waits and sleeps on it
// (stop_flag_wait_fd, stop_flag_sleep) end at once. A record embedded in the
// caller's own memory (initialised with {}) is not counted and must outlive
// its readers; waits look at it every PL_STOP_POLL_MS.
#pragma once

#include <atomic>
#include <cstdint>

struct stop_flag {
    std::atomic<uint32_t> stop{0};  // non-zero: stop (set it with stop_flag_request)
    // The request this one also obeys, or none.
    const stop_flag* parent = nullptr;
    // Holders of a counted record (stop_flag_new); 0: not counted.
    mutable std::atomic<uint32_t> refs{0};
    // Readable once the request is made (counted records), or -1.
    int wake_fd = -1;
};

// How long a wait that a stop request cannot wake (a condition, or a record
// without a wake-up descriptor) sleeps before it looks at the request again.
inline constexpr uint32_t PL_STOP_POLL_MS = 50;

// A counted record with a wake-up descriptor (without one when the system
// gives none: its waits then look every PL_STOP_POLL_MS), one holder (the
// caller), obeying parent (held) when given. None without memory.
stop_flag* stop_flag_new(const stop_flag* parent);
// One more holder of a counted record; nothing for any other. Returns s.
const stop_flag* stop_flag_hold(const stop_flag* s);
// One holder fewer; the last frees the record and lets its parent go.
// Nothing for a record that is not counted, or none.
void stop_flag_release(const stop_flag* s);
// Requests the stop: one store and, for a counted record, a write to its
// wake-up descriptor. No lock and no allocation: any thread may call it, a
// signal handler too.
void stop_flag_request(stop_flag* s);

// The word of s or of any record above it is set. None is never stopped.
inline bool stop_flag_set(const stop_flag* s) {
    for (; s; s = s->parent)
        if (s->stop.load(std::memory_order_acquire)) return true;
    return false;
}

// Waits until fd (none: -1) is ready for events, ms milliseconds have passed
// (negative: no limit) or a stop of s or above it is requested. 1 fd is
// ready, 0 the time is up, -2 stopped (errno EINTR), -1 the wait failed
// (errno). A request wakes the wait at once where every record of the chain
// is counted, else within PL_STOP_POLL_MS.
int stop_flag_wait_fd(const stop_flag* s, int fd, short events, int64_t ms);
// Sleeps ms milliseconds, or less when a stop of s or above it is requested
// meanwhile: true when stopped.
bool stop_flag_sleep(const stop_flag* s, uint32_t ms);
