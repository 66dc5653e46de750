#include "liblog/log_stderr.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "liblog/log_sys.h"

namespace {

// Standard error's progress line: whether one shows without its line break,
// and how long its text is. Every write to standard error made here takes
// the lock, so a progress line and another line never interleave.
struct err_progress {
    std::timed_mutex lock;
    bool open = false;
    size_t shown = 0;
};
err_progress g_progress;

// Standard error whose reader went away (a pipe or socket closed: EPIPE) is
// written no more: every later line is dropped at once, so that none raises
// another SIGPIPE or costs the run another failed write.
std::atomic<bool> g_err_gone{false};

bool err_write(const void* data, size_t len) {
    if (g_err_gone.load(std::memory_order_relaxed)) return false;
    if (os_fd_write_all(2, data, len)) return true;
    if (errno == EPIPE) g_err_gone.store(true, std::memory_order_relaxed);
    return false;
}

// With g_progress.lock held.
bool end_progress_locked() {
    if (!g_progress.open) return true;
    g_progress.open = false;
    g_progress.shown = 0;
    return err_write("\n", 1);
}

}  // namespace

bool os_console_err_write_pieces(std::initializer_list<std::string_view> pieces, int32_t wait_ms) {
    std::unique_lock<std::timed_mutex> g(g_progress.lock, std::defer_lock);
    if (wait_ms < 0) {
        fflush(stderr);
        g.lock();
    } else {
        (void)g.try_lock_for(std::chrono::milliseconds(wait_ms));
    }
    bool ok = !g.owns_lock() || end_progress_locked();
    for (std::string_view p : pieces)
        if (!p.empty() && !err_write(p.data(), p.size())) ok = false;
    return ok;
}

void os_console_progress(const char* text) {
    if (!text) text = "";
    char line[OS_CONSOLE_TEXT_SIZE];
    size_t len = strnlen(text, sizeof line - 2);
    line[0] = '\r';
    memcpy(line + 1, text, len);
    fflush(stderr);
    std::lock_guard<std::timed_mutex> g(g_progress.lock);
    size_t n = 1 + len;
    // Blanks over the rest of a longer text still showing.
    if (g_progress.open)
        while (n < 1 + g_progress.shown && n < sizeof line) line[n++] = ' ';
    (void)err_write(line, n);
    g_progress.open = true;
    g_progress.shown = len;
}

void os_console_end_progress() {
    fflush(stderr);
    std::lock_guard<std::timed_mutex> g(g_progress.lock);
    (void)end_progress_locked();
}

int os_console_err_write(const char* text, size_t len, int32_t wait_ms) {
    return os_console_err_write_pieces({std::string_view(text ? text : "", text ? len : 0)}, wait_ms) ? 0 : -1;
}
