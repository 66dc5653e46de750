#include "liblog/log_sys.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr size_t k_errno_text_size = 256;

// strerror_r comes in two shapes: the GNU one returns the text (which may be
// a constant string, not the buffer), the POSIX one fills the buffer.
[[maybe_unused]] const char* strerror_result(char* text, char*) {
    return text;
}
[[maybe_unused]] const char* strerror_result(int rc, char* buf) {
    return rc == 0 ? buf : "";
}

constexpr bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Strips white space from both ends of a terminated text, in place.
void trim_in_place(char* text) {
    size_t len = strlen(text);
    while (len > 0 && is_space(text[len - 1])) len--;
    text[len] = '\0';
    size_t head = 0;
    while (head < len && is_space(text[head])) head++;
    if (head > 0) memmove(text, text + head, len - head + 1);
}

// The id is cached per thread; a forked child's thread has a new id, so the
// cache of the forking thread is cleared in the child.
thread_local uint64_t tl_tid = 0;

void clear_tid_cache_in_child() { tl_tid = 0; }

}  // namespace

uint64_t os_thread_id64() {
    if (tl_tid) return tl_tid;
    static const int registered = pthread_atfork(nullptr, nullptr, clear_tid_cache_in_child);
    (void)registered;
    tl_tid = static_cast<uint64_t>(gettid());
    return tl_tid;
}

uint32_t os_thread_id() { return static_cast<uint32_t>(os_thread_id64()); }

bool os_pthread_lock_within(pthread_mutex_t* m, int64_t wait_ms) {
    if (wait_ms < 0) return pthread_mutex_lock(m) == 0;
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += static_cast<time_t>(wait_ms / 1000);
    until.tv_nsec += static_cast<long>(wait_ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    int r;
    do {
        r = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &until);
    } while (r == EINTR);
    return r == 0;
}

bool os_fd_write_all(int fd, const void* data, size_t len) {
    auto* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t k = ::write(fd, p, len);
        if (k < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (k == 0) {  // no progress: never loop on it
            errno = ENOSPC;
            return false;
        }
        p += k;
        len -= static_cast<size_t>(k);
    }
    return true;
}

char* os_strerror_r(int errnum, char* buf, size_t len) {
    if (buf == nullptr || len == 0) return buf;
    const int saved = errno;
    if (errnum == 0) {
        snprintf(buf, len, "%s", "ok");
        return buf;
    }
    char sys[k_errno_text_size];
    sys[0] = '\0';
    const char* text = strerror_result(strerror_r(errnum, sys, sizeof sys), sys);
    snprintf(buf, len, "%s", text != nullptr ? text : "");
    trim_in_place(buf);
    if (buf[0] == '\0') {
        snprintf(buf, len, "unkown os_errno=%u (0x%x)", static_cast<unsigned>(errnum),
                 static_cast<unsigned>(errnum));
    }
    errno = saved;
    return buf;
}
