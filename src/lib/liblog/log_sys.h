// The few system services that the logger's core needs. They sit here, at
// the bottom, and the platform layer hands them on through its own headers
// (os_thread.h, os_file.h, verr.h).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

// Mutex (not recursive); os_thread.h has its calls.
struct os_mutex {
    pthread_mutex_t mutex;
};
// Locks m waiting at most wait_ms on the monotonic clock (without limit when
// negative); true when m is now held.
bool os_pthread_lock_within(pthread_mutex_t* m, int64_t wait_ms);

// The calling thread's system id (cached per thread, and anew in a forked
// child), whole and as its low 32 bits.
uint64_t os_thread_id64();
uint32_t os_thread_id();

// Writes all len bytes to a plain descriptor, repeating after EINTR and after
// a partial write; no waiting and no stop request (log and settings files,
// standard error). false with errno set on any other failure (EAGAIN
// included), and ENOSPC when the system takes no byte at all.
bool os_fd_write_all(int fd, const void* data, size_t len);

// The text of an errno value into buf: "ok" for 0, otherwise the system's
// text, trimmed of white space ("unkown os_errno=%u (0x%x)" when that is
// empty). errno is kept.
char* os_strerror_r(int errnum, char* buf, size_t len);
