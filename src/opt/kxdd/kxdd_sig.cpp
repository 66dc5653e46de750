#include "kxdd_sig.h"

#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>

#include "libpal/os/os_thread.h"
#include "liblog/log2.h"

namespace {

// The signals handled, in the order the signal thread logs them.
constexpr int k_signals[] = {SIGINT, SIGPIPE, SIGUSR1};
constexpr size_t k_kinds = sizeof k_signals / sizeof k_signals[0];

constexpr size_t kind_of(int signum) {
    for (size_t k = 0; k < k_kinds; ++k)
        if (k_signals[k] == signum) return k;
    return k_kinds;
}

constexpr bool stops(int signum) { return signum == SIGINT || signum == SIGPIPE; }

// Set by the handler: the signals received, by kind.
std::atomic<uint32_t> g_received[k_kinds];
// A SIGINT or SIGPIPE not yet requested on a routed stop.
std::atomic<bool> g_stop_pending{false};
// The stop routed (held), and the handlers that may be using it.
std::atomic<stop_flag*> g_stop{nullptr};
std::atomic<uint32_t> g_handlers_in{0};
// The signal thread's wake-up (an eventfd; written by the handler) and its
// request to end. The descriptor is made once and stays open.
std::atomic<int> g_wake{-1};
std::atomic<bool> g_quit{false};
// What the handler touches, the stop request's word included, takes no lock.
static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
              std::atomic<stop_flag*>::is_always_lock_free && std::atomic<int>::is_always_lock_free);
os_thread_ctx* g_thread = nullptr;
// The stop route's changes, one at a time.
std::mutex g_route_mu;
// The summary route; held while a summary prints.
std::mutex g_summary_mu;
void (*g_summary)(void*) = nullptr;
void* g_summary_arg = nullptr;

// Requests the routed stop, or keeps it for the next route: the route
// set and this meet at g_stop_pending, which exactly one of them takes.
void request_stop() {
    g_stop_pending.store(true);
    g_handlers_in.fetch_add(1);
    stop_flag* s = g_stop.load();
    if (s && g_stop_pending.exchange(false)) stop_flag_request(s);
    g_handlers_in.fetch_sub(1);
}

void wake() {
    const int fd = g_wake.load();
    const uint64_t one = 1;
    if (fd >= 0) (void)!write(fd, &one, sizeof one);
}

// A SIGPIPE the system raised for a write of this process to a pipe or a
// socket that nobody reads any more (sent as from the process itself, where
// raise() and another process's kill() are not). That write fails with EPIPE
// and its caller answers it: a write to the output stops the run (its reader
// went away); one to standard error or a log file is dropped, and the copy
// goes on.
bool own_write_failed(int signum, const siginfo_t* info) {
    return signum == SIGPIPE && info && info->si_code == SI_USER && info->si_pid == getpid();
}

// The handler of SIGINT, SIGPIPE and SIGUSR1: async-signal-safe calls only.
// It stays installed for every later signal.
void sighandler(int signum, siginfo_t* info, void*) {
    const int saved = errno;
    // Counted first: whatever follows from the stop (the run's end, the
    // signal thread's) comes after the count, which the thread then sees.
    if (size_t k = kind_of(signum); k < k_kinds) g_received[k].fetch_add(1);
    if (stops(signum) && !own_write_failed(signum, info)) request_stop();
    wake();
    errno = saved;
}

void print_summary() {
    // Held during the call, so that the context it reads is not closed under it.
    std::lock_guard<std::mutex> g(g_summary_mu);
    if (g_summary) g_summary(g_summary_arg);
}

// The signals counted so far, by kind.
struct counts {
    uint32_t n[k_kinds];
};

counts received() {
    counts c;
    for (size_t k = 0; k < k_kinds; ++k) c.n[k] = g_received[k].load();
    return c;
}

counts g_start_counts;

// Logs each kind of signal that came since the last wake-up and prints one
// summary for any number of SIGUSR1s among them; at its end it still logs
// the signals that came before.
int32_t signal_thread(void*) {
    counts seen = g_start_counts;
    const int fd = g_wake.load();
    for (bool quit = false; !quit;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR) {
            LOG2(LOG2_ERR | LOG2_ERRNO, "tag", "poll error: ");
            break;
        }
        uint64_t woken;
        (void)!read(fd, &woken, sizeof woken);
        quit = g_quit.load();
        const counts now = received();
        for (size_t k = 0; k < k_kinds; ++k) {
            if (now.n[k] == seen.n[k]) continue;
            seen.n[k] = now.n[k];
            LOG2(LOG2_DBG, "tag", "signum=%d\n", k_signals[k]);
            if (k_signals[k] == SIGUSR1 && !quit) print_summary();
        }
    }
    return 0;
}

}  // namespace

int kxdd_sig_start() {
    if (g_thread) return 0;
    if (g_wake.load() < 0) {
        const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0) return -1;
        g_wake.store(fd);
    }
    g_stop_pending.store(false);
    g_start_counts = received();
    g_quit.store(false);
    g_thread = os_thread_create("sig", &signal_thread, nullptr, 0);
    if (!g_thread) return -1;
    struct sigaction sa{};
    sa.sa_sigaction = &sighandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_SIGINFO;
    for (int s : k_signals) {
        if (sigaction(s, &sa, nullptr) != 0) {
            const int e = errno;
            kxdd_sig_end();
            errno = e;
            return -1;
        }
    }
    return 0;
}

void kxdd_sig_route_stops(stop_flag* stop) {
    std::lock_guard<std::mutex> g(g_route_mu);
    stop_flag_hold(stop);
    stop_flag* old = g_stop.exchange(stop);
    // A handler that took the old route before it went finishes with it
    // first; a handler never waits, so neither does this for long.
    while (g_handlers_in.load() != 0) sched_yield();
    stop_flag_release(old);
    if (stop && g_stop_pending.exchange(false)) stop_flag_request(stop);
}

void kxdd_sig_route_summaries(void (*print)(void*), void* arg) {
    std::lock_guard<std::mutex> g(g_summary_mu);
    g_summary = print;
    g_summary_arg = print ? arg : nullptr;
}

void kxdd_sig_end() {
    if (!g_thread) return;
    g_quit.store(true);
    wake();
    // The thread may be inside a summary: it gets a bounded time, then it
    // is left behind (its descriptor stays open for it).
    const bool left = os_thread_end(g_thread, os_end_within(OS_END_CALL_MS));
    g_thread = nullptr;
    if (left) {
        // It holds the summary route's lock: the routes stay as they are.
        LOG2(LOG2_ERR, "tag", "the signal thread did not end within %u ms: it is left behind\n", OS_END_CALL_MS);
        return;
    }
    kxdd_sig_route_summaries(nullptr, nullptr);
    kxdd_sig_route_stops(nullptr);
}
