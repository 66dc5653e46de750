// Named threads, mutexes, conditions, the thread-name registry, the
// processor count, sleeps and clocks.
#pragma once

#include <pthread.h>

#include "libpal/basic/stop_flag.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "liblog/log_sys.h"

// Mutex (os_mutex, not recursive). Lock and unlock return 1 on success, 0 on
// failure; os_pthread_lock_within waits for one with a limit.
os_mutex* os_mutex_new();
void os_mutex_free(os_mutex* m);
int os_mutex_lock(os_mutex* m);
int os_mutex_unlock(os_mutex* m);
int os_mutex_trylock(os_mutex* m);

// Scoped lock of an os_mutex; a null mutex is no lock at all (a state that
// has no owner to share it with).
class os_mutex_guard {
public:
    explicit os_mutex_guard(os_mutex* m) : m_(m) { os_mutex_lock(m_); }
    ~os_mutex_guard() { os_mutex_unlock(m_); }
    os_mutex_guard(const os_mutex_guard&) = delete;
    os_mutex_guard& operator=(const os_mutex_guard&) = delete;

private:
    os_mutex* m_;
};

// Condition with its own mutex, locked only during a wait. A signal while
// nobody waits is lost: every waiter keeps and re-checks its own state.
// Timed waits run on the monotonic clock.
inline constexpr uint32_t OS_WAIT_FOREVER = 0xFFFFFFFFu;
struct os_cond {
    pthread_cond_t cond;
    os_mutex* mutex;
};
os_cond* os_cond_new();
void os_cond_free(os_cond* c);
int os_cond_init(os_cond* c);
int os_cond_signal(os_cond* c);
int os_cond_broadcast(os_cond* c);
// 0 woken, -2 timed out, -1 other error; OS_WAIT_FOREVER waits without limit.
int os_cond_wait(os_cond* c, uint32_t ms);

// Thread handle. The handle is shared with the thread until both the thread
// has ended and the owner has freed it, so a thread that outlives its
// owner's wait never touches freed memory.
struct os_thread_ctx {
    pthread_t thread;
    uint32_t joined;
    os_cond* done;
    std::atomic<uint32_t> finished;  // set under done's mutex before the broadcast
    std::atomic<uint32_t> refs;
    int32_t result;
    bool left;  // left behind by its owner's bounded join (under done's mutex)
};

using os_thread_fn = int32_t (*)(void* arg);

inline constexpr size_t OS_THREAD_STACK_DEFAULT = 0x100000;  // 1 MiB

os_thread_ctx* os_thread_init2(const char* name, os_thread_fn fn, void* arg, size_t stack_size, const void* opts);
os_thread_ctx* os_thread_create(const char* name, os_thread_fn fn, void* arg, size_t stack_size);
// 0 joined (the thread's result in *result), -1 not joined within ms.
int os_thread_wait(os_thread_ctx* t, uint32_t ms, int32_t* result);
int os_thread_kill(os_thread_ctx* t);
void os_thread_free(os_thread_ctx* t);
// Waits at most ms for the thread, then frees the handle: 0 joined; -1 not
// joined within ms, logged, and the thread is left behind (detached; what it
// uses must outlive it).
int os_thread_join_or_leave(os_thread_ctx* t, uint32_t ms, int32_t* result);

// How long an owner waits for a thread it has asked to end before it leaves
// the thread behind (os_thread_end), by kind of thread. A thread that ends
// after the one call it is in - a lane's piece, a pool task, a read ahead,
// a packing, the handling of a signal - gets OS_END_CALL_MS. A thread that
// has work to finish first gets OS_END_WORK_MS, ten times as long: the
// engine's worker ends its pass (it writes what is pending, closes its
// devices - ending their jobs' threads, each group within OS_END_CALL_MS -
// and prints the summary), and the digest thread of the written data
// digests what it was fed (up to 16 MiB), so that neither is left behind
// while it does what the run's result depends on.
inline constexpr uint32_t OS_END_CALL_MS = 1000;
inline constexpr uint32_t OS_END_WORK_MS = 10000;

// A bound of os_thread_end: a deadline on the monotonic clock, shared by the
// threads of a group asked to end together, so that the group takes the
// bound once, not once per thread.
struct os_end_bound {
    uint64_t until_ms;
};
os_end_bound os_end_within(uint32_t ms);
// Joins a thread its owner has asked to end, waiting until the bound at
// most, and frees the owner's part of the handle: false when the thread
// ended (its result in *result), true when it is left behind - logged,
// detached and counted by os_threads_left until it ends. Whatever such a
// thread may still touch must be held for it (reference counts), never
// freed by the owner. No thread: false.
bool os_thread_end(os_thread_ctx* t, os_end_bound bound, int32_t* result = nullptr);
// The end of threads that end on their own (a read-ahead's readers, the
// engine's worker): their owner waits for them without limit while no stop
// of `stop` is requested, looking at it every PL_STOP_POLL_MS, and within
// ms of the first look that sees one at most, shared by the group.
// A thread that may be found inside a call it need not come back from for
// its owner (a read of the input that does not return, where nothing is
// left to finish) says so in `inside`: found there leave_ms after the stop,
// it is left behind then, not at the end of ms, and left_inside tells what
// `inside` held.
struct os_end_on_stop {
    const stop_flag* stop;
    uint32_t ms;
    const std::atomic<uint8_t>* inside = nullptr;
    uint32_t leave_ms = 0;
    bool started = false;  // the stop was seen: bound holds
    os_end_bound bound{};
    uint8_t left_inside = 0;  // left behind inside such a call: what inside held
};
// As os_thread_end, on the group's terms: true when the thread is left
// behind.
bool os_thread_end_on_stop(os_thread_ctx* t, os_end_on_stop& group, int32_t* result = nullptr);
// Threads left behind by a bounded join that have not ended yet: while
// there is one, the process must not tear down what they may use (its
// exit path is _exit).
uint32_t os_threads_left();
[[noreturn]] void os_thread_exit(int32_t result);

uint32_t os_cpu_count();
const char* os_cpu_info_str();

// Thread identity (os_thread_id, os_thread_id64: liblog/log_sys.h) and names.
int os_getpid();
int os_thread_name_init();
int os_thread_name_set(const char* name);
char* os_thread_name_get(char* buf, size_t size);
void os_thread_name_del();
void os_thread_name_free();
char* os_get_hostname(char* buf, size_t size);

// Sleeps (resumed after signals) and clocks.
struct os_clock_val {
    uint64_t sec;
    uint32_t nsec;
};
void os_usleep(uint64_t us);
void os_msleep(uint64_t ms);
void os_sleep(uint64_t seconds);
int64_t os_time_ms();
uint64_t os_time_us();
// Milliseconds of the monotonic clock, for intervals and deadlines.
uint64_t os_mono_ms();
void os_clock_realtime(os_clock_val* out);
void os_time_deadline(os_clock_val* out, uint64_t ms);
// The same from a given start value: ms after now, the nanoseconds carried
// into the seconds; a sum past the largest time stays at the largest time.
void os_time_deadline_from(os_clock_val* out, const os_clock_val* now, uint64_t ms);
// The monotonic time ms from now, for pthread_cond_timedwait on a condition
// that runs on CLOCK_MONOTONIC (os_cond_init sets that clock).
timespec os_mono_deadline(uint64_t ms);
