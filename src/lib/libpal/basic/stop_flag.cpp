// The stop request's counted records, its request and its waits.
#include "libpal/basic/stop_flag.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "libpal/memory/pl_mem.h"
#include "libpal/os/os_thread.h"

namespace {

// Wake-up descriptors polled at most: the chains are a run's record and a
// record or two below it.
constexpr int k_wake_levels = 6;

}  // namespace

// The placement new constructs the atomics in the zeroed memory. If eventfd fails, wake_fd is -1
// and waits on this record fall back to slices.
stop_flag* stop_flag_new(const stop_flag* parent) {
    void* mem = pl_zalloc(sizeof(stop_flag));
    if (!mem) return nullptr;
    auto* s = new (mem) stop_flag{};
    s->refs.store(1, std::memory_order_relaxed);
    s->parent = stop_flag_hold(parent);
    s->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return s;
}

// A record with refs 0 is not counted, so it is returned unchanged.
const stop_flag* stop_flag_hold(const stop_flag* s) {
    if (s && s->refs.load(std::memory_order_relaxed) != 0) s->refs.fetch_add(1, std::memory_order_relaxed);
    return s;
}

// Only the holder whose fetch_sub sees 1 frees the record. The parent is released afterwards,
// which walks up the chain.
void stop_flag_release(const stop_flag* s) {
    if (!s || s->refs.load(std::memory_order_relaxed) == 0) return;
    if (s->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    const stop_flag* parent = s->parent;
    auto* own = const_cast<stop_flag*>(s);
    if (own->wake_fd >= 0) close(own->wake_fd);
    own->~stop_flag();
    pl_free(own);
    stop_flag_release(parent);
}

void stop_flag_request(stop_flag* s) {
    if (!s) return;
    // The word is stored before the write, so a waiter woken by the descriptor already sees the
    // stop. Nothing reads the eventfd counter, which is why it stays readable.
    s->stop.store(1, std::memory_order_release);
    // The descriptor stays readable: every later wait on it ends at once too.
    if (s->wake_fd >= 0) {
        const uint64_t one = 1;
        (void)!write(s->wake_fd, &one, sizeof one);
    }
}

// Slot 0 holds fd when one is given, followed by at most k_wake_levels wake descriptors. Records
// beyond that, or without a descriptor, force sliced polling.
int stop_flag_wait_fd(const stop_flag* s, int fd, short events, int64_t ms) {
    pollfd p[1 + k_wake_levels];
    int n = 0;
    if (fd >= 0) p[n++] = pollfd{fd, events, 0};
    // A record without a descriptor is looked at in slices.
    bool sliced = false;
    for (const stop_flag* l = s; l; l = l->parent) {
        if (l->wake_fd >= 0 && n < 1 + k_wake_levels) p[n++] = pollfd{l->wake_fd, POLLIN, 0};
        else sliced = true;
    }
    const uint64_t start = os_mono_ms();
    for (;;) {
        if (stop_flag_set(s)) {
            errno = EINTR;
            return -2;
        }
        int64_t left = -1;
        if (ms >= 0) {
            left = ms - static_cast<int64_t>(os_mono_ms() - start);
            if (left < 0) left = 0;
        }
        int64_t slice = left;
        // For example, with ms 200 and sliced set, poll waits at most 50 ms and then loops back to
        // check the stop.
        if (sliced && (slice < 0 || slice > PL_STOP_POLL_MS)) slice = PL_STOP_POLL_MS;
        int r = poll(p, static_cast<nfds_t>(n), static_cast<int>(std::min<int64_t>(slice, INT32_MAX)));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // Readiness counts only while no stop is set. A wake descriptor that fires alone loops
        // back to the check at the top.
        if (fd >= 0 && p[0].revents != 0 && !stop_flag_set(s)) return 1;
        // A timeout counts only when poll waited for the whole remaining time: with left 120 and
        // slice 50 it loops, and once left reaches 0 the slice is 0 and the wait ends.
        if (r == 0 && left == slice && left >= 0) return stop_flag_set(s) ? (errno = EINTR, -2) : 0;
    }
}

// With fd -1 only the wake descriptors are polled. The result is true only for the -2 result of a
// stop.
bool stop_flag_sleep(const stop_flag* s, uint32_t ms) { return stop_flag_wait_fd(s, -1, 0, ms) == -2; }
