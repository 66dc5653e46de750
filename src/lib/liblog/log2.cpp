/*
 * Implements the logger's core. A message enters through log2_printf, log2_puts or their variants
 * and is filtered by the context's level. It is then formatted into a line with time, thread, file
 * and function prefixes and offered to the registered binary-record hook. Finally it is written
 * under the context's mutex to the callbacks, standard error, the registered file and syslog
 * outputs and the tail of newest lines. A null context means the process-wide one, which is set to
 * its defaults on first use or by log2_init, and which log2_exit returns to the unmade state so
 * later calls start afresh. Two thread-locals shape the path: a depth counter drops log calls made
 * from inside the logger, and a held-messages pointer diverts formatted messages into a log2_held
 * for log2_held_write to replay.
 */
#include "liblog/log2.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/time.h>

#include "liblog/log_stderr.h"
#include "liblog/log_sys.h"

namespace {

// One row per level: the value compared with a context's level, the word used in settings, the
// upper-case prefix, a coarser standard name shared by several levels (verb and dbg both map to
// "debug"), and the terminal colour sequence, null for a level written uncoloured.
struct level_row {
    int value;
    const char* name;
    const char* prefix;
    const char* std_name;
    const char* color;
};

// Values run from 8 down to 2, so a smaller value is more severe. The level filter lets a message
// through when its value is at most the context's level.
constexpr level_row k_levels[] = {
    {8, "verb", "VERB", "debug", "\033[32m"},      {7, "dbg", "DEBUG", "debug", "\033[36m"},
    {6, "info", "INFO", "info", nullptr},          {5, "noti", "NOTI", "warning", "\033[07;37m"},
    {4, "warn", "WARN", "warning", "\033[01;33m"}, {3, "err", "ERROR", "error", "\033[01;31m"},
    {2, "crit", "CRIT", "error", "\033[01;07;31m"},
};

constexpr const char* k_reset = "\033[0m";

// Returns the row of a level value, or null for any value outside 2 to 8; callers then fall back
// to unknown_level's text.
const level_row* level_find(int value) {
    for (const auto& r : k_levels)
        if (r.value == value) return &r;
    return nullptr;
}

// The text is thread_local, so each thread's result stays valid until that same thread asks about
// another unknown value.
const char* unknown_level(int value) {
    thread_local char text[16];
    snprintf(text, sizeof text, "unkown(%d)", value);
    return text;
}

// The process-wide logger lives in static storage and is never freed, so a
// thread that still logs while the program shuts down never touches freed
// memory. log2_exit only closes its outputs and puts it back to the defaults.
os_mutex g_mutex = {PTHREAD_MUTEX_INITIALIZER};
// The process-wide context, reached through global_ctx; g_mark tells whether its defaults have
// been applied.
log2_ctx g_ctx;
std::mutex g_life;                // guards the transitions below
std::atomic<int> g_mark{0};       // 0 none, 1 made by first use, 2 taken by log2_init
// Set by the first log2_exit of the process-wide logger so a repeated call returns at once;
// cleared again whenever the context is remade.
std::atomic<bool> g_exit_done{false};
std::atomic<bool> g_self_dbg{false};
// Until outputs are registered this stays null and the logger writes only standard error and its
// tail.
std::atomic<const log2_outputs*> g_outputs{nullptr};
std::atomic<const log2_platform*> g_platform{nullptr};

// Set while this thread is inside the logger: a log call made from within
// (a failed allocation, an assertion in a helper) is dropped instead of
// deadlocking on the logger's mutex.
thread_local int t_in_logger = 0;

// Where this thread's messages are held (log2_hold), or nothing.
thread_local log2_held* t_held = nullptr;

// Raises the depth counter for a scope. log2_vprintf and log2_puts return early while it is
// non-zero, and the destructor lowers it on every return path.
struct in_logger_guard {
    in_logger_guard() { ++t_in_logger; }
    ~in_logger_guard() { --t_in_logger; }
};

// Holds an os_mutex for a scope.
class mutex_hold {
public:
    explicit mutex_hold(os_mutex* m) : m_(m) { pthread_mutex_lock(&m_->mutex); }
    ~mutex_hold() { pthread_mutex_unlock(&m_->mutex); }
    mutex_hold(const mutex_hold&) = delete;
    mutex_hold& operator=(const mutex_hold&) = delete;

private:
    os_mutex* m_;
};

// The calling thread's name text from the registry, or its bare id.
void thread_name(char* buf, size_t size) {
    // With a registry registered, the registry names the thread; otherwise the 64-bit thread id is
    // printed in decimal.
    if (const log2_platform* p = g_platform.load(std::memory_order_acquire)) {
        p->thread_name(buf, size);
        return;
    }
    snprintf(buf, size, "%llu", static_cast<unsigned long long>(os_thread_id64()));
}

// Defaults are flags 0x27 (thread id, time, function, colour) and level 7, so verb messages are
// filtered out. Standard error is on, the file and syslog switches are off, and there are no
// callbacks or hook. The tail is emptied under the given mutex because, on a remade process-wide
// context, another thread may be appending to it.
void ctx_defaults(log2_ctx* c, os_mutex* m) {
    c->flags.store(LOG2_F_DEFAULT);
    c->level.store(LOG2_DBG);
    c->shell_out.store(1);
    c->file_out.store(0);
    c->syslog_out.store(0);
    c->mutex = m;
    c->cb_high.store(nullptr);
    c->cb_low.store(nullptr);
    c->hook.store(nullptr);
    mutex_hold g(m);
    c->tail[0] = 0;
    c->tail_cap = LOG2_TAIL_SIZE;
    c->tail_len = 0;
}

// The outputs' state of c, made when there is none yet; with c->conf held.
log2_outs* outs_locked(log2_ctx* c, const log2_outputs* ops) {
    log2_outs* o = c->outs.load(std::memory_order_acquire);
    if (!o && ops) {
        // Only the process-wide context is made with process_wide true. The pointer is stored with
        // release so the lock-free acquire load in log2_get_outs sees the finished state.
        o = ops->make(c, c == &g_ctx);
        c->outs.store(o, std::memory_order_release);
    }
    return o;
}

// Closes the outputs of a context: the process-wide one keeps its state at
// the defaults, any other frees it (before the context is freed).
void close_outputs(log2_ctx* c) {
    std::lock_guard<std::mutex> g(c->conf);
    log2_outs* o = c->outs.load(std::memory_order_acquire);
    const log2_outputs* ops = g_outputs.load(std::memory_order_acquire);
    if (!o || !ops) return;
    // The process-wide state is only closed, not freed, because writers load its pointer without
    // the conf lock. Other contexts reach here just before being deleted, so their state is freed
    // and the pointer cleared.
    if (c == &g_ctx) {
        ops->close(o);
    } else {
        ops->free(o);
        c->outs.store(nullptr, std::memory_order_release);
    }
}

// Double-checked start: after the first use the acquire load returns at once. Otherwise g_life
// serialises this with log2_init and log2_exit, and the second check stops two racing threads from
// both applying the defaults. Mark 1 records that first use, not log2_init, made the context.
log2_ctx* global_ctx() {
    if (g_mark.load(std::memory_order_acquire) != 0) return &g_ctx;
    std::lock_guard<std::mutex> lk(g_life);
    if (g_mark.load(std::memory_order_relaxed) == 0) {
        ctx_defaults(&g_ctx, &g_mutex);
        g_exit_done.store(false);
        g_mark.store(1, std::memory_order_release);
    }
    return &g_ctx;
}

// A null context means the process-wide one, made here on first use.
log2_ctx* get_ctx(log2_ctx* ctx) { return ctx ? ctx : global_ctx(); }

// Appends to a fixed buffer, cutting what does not fit. The logger never
// logs about its own buffers.
struct line_buf {
    char* buf;
    size_t cap;
    size_t len;

    void printf(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        vprintf(fmt, ap);
        va_end(ap);
    }
    // Writes at the current end and clamps len to cap - 1 when vsnprintf reports more than fits.
    // For example, cap 8192, len 8190 and a 10-character result leave len 8191 with the text cut.
    // Nothing is written once only the terminator's byte is left.
    void vprintf(const char* fmt, va_list ap) __attribute__((format(printf, 2, 0))) {
        if (len + 1 >= cap) return;
        int n = vsnprintf(buf + len, cap - len, fmt, ap);
        if (n > 0) len = std::min(cap - 1, len + static_cast<size_t>(n));
    }
    // Copies at most the room left before the terminator; e.g. cap 16, len 10 and a 9-character
    // string copy 5 bytes and leave len 15.
    void append(const char* s) {
        size_t n = strlen(s);
        if (len + 1 >= cap) return;
        n = std::min(n, cap - 1 - len);
        memcpy(buf + len, s, n);
        len += n;
        buf[len] = 0;
    }
    // True when only the terminator's byte is left; log_emit then skips any further prefixes.
    bool full() const { return len >= cap - 1; }
    // Adds a newline unless the text already ends with one. In a full buffer the last character is
    // replaced by the newline and len stays as it was; with cap 8192 and len 8191 the newline goes
    // to index 8190.
    void end_line() {
        if (len > 0 && buf[len - 1] == '\n') return;
        if (len + 1 < cap) {
            buf[len++] = '\n';
            buf[len] = 0;
        } else {
            buf[cap - 2] = '\n';
        }
    }
};

// Standard error, coloured by level when flag 0x20 is set and standard error
// is a terminal; one write per line, at the start of a line (after a
// progress line that shows, a line break comes first).
void log_shell_write(log2_ctx* c, int lv, const char* line, size_t len, int32_t wait_ms) {
    const level_row* r = level_find(lv);
    // Colour needs flag 0x20, a known level with a colour sequence, and descriptor 2 being a
    // terminal, so info is always written plain. The coloured form is the colour sequence, the
    // line and the four-byte reset, sent in one write.
    if ((c->flags.load() & LOG2_F_COLOR) && r && r->color && isatty(2) == 1) {
        char out[LOG2_LINE_SIZE + 32];
        size_t cl = strlen(r->color);
        memcpy(out, r->color, cl);
        memcpy(out + cl, line, len);
        memcpy(out + cl + len, k_reset, 4);
        (void)os_console_err_write(out, cl + len + 4, wait_ms);
    } else {
        (void)os_console_err_write(line, len, wait_ms);
    }
}

// Keeps the newest whole lines within the tail buffer: when a line does not
// fit, whole leading lines are dropped until at least its length is free.
void tail_append(log2_ctx* c, const char* line, size_t len) {
    // A line longer than the whole buffer is not kept. Example: with cap 1024 and tail_len 1000, a
    // 50-byte line does not fit, so leading lines are dropped at newline boundaries until at least
    // 50 bytes are removed. With no newline left, the whole tail goes.
    if (len + 1 > c->tail_cap) return;
    if (c->tail_len + len + 1 > c->tail_cap) {
        size_t drop = 0;
        while (drop < len) {
            const char* nl = static_cast<const char*>(memchr(c->tail + drop, '\n', c->tail_len - drop));
            if (!nl) {
                drop = c->tail_len;
                break;
            }
            drop = static_cast<size_t>(nl - c->tail) + 1;
        }
        // Shifts the kept lines to the front, so the tail stays one NUL-terminated string, oldest
        // line first.
        memmove(c->tail, c->tail + drop, c->tail_len - drop);
        c->tail_len -= drop;
    }
    memcpy(c->tail + c->tail_len, line, len);
    c->tail_len += len;
    c->tail[c->tail_len] = 0;
}

// Ends the process with status 1 after a crit message, flushing stdio first.
[[noreturn]] void crit_exit() {
    // Other threads may still run: leave without static destructors or atexit handlers.
    fflush(stderr);
    fflush(stdout);
    _exit(1);
}

// Writes one finished line to every output of a context. Returns its length, or 0 when the level
// filter drops it. A wait_ms of -1 is the ordinary call; log2_printf_bounded passes a non-negative
// bound.
int64_t log2_write(log2_ctx* c, uint32_t level, const char* tag, const char* line, size_t len, const char* file_text,
                   int32_t wait_ms = -1) {
    // Only the low byte is the level; flag bits such as 0x100 do not affect the filter.
    int lv = static_cast<int>(level & 0xff);
    if (c->level.load() < lv) return 0;
    char tagbuf[256];
    // Copies the tag so the outputs get it cut to 255 characters, with a null tag becoming empty.
    snprintf(tagbuf, sizeof tagbuf, "%s", tag ? tag : "");
    if (os_pthread_lock_within(&c->mutex->mutex, wait_ms)) {
        log2_cb hi = c->cb_high.load(), lo = c->cb_low.load();
        // Callbacks run only when both are set. Levels below 5 (warn, err, crit) go to the low
        // one; noti and above go to the high one.
        if (hi && lo) (lv < 5 ? lo : hi)(level, tagbuf, line, static_cast<uint32_t>(len));
        if (c->shell_out.load()) log_shell_write(c, lv, line, len, wait_ms);
        // A failing output drops the message for itself only.
        bool to_file = c->file_out.load(), to_syslog = c->syslog_out.load();
        if (to_file || to_syslog) {
            const log2_outputs* ops = g_outputs.load(std::memory_order_acquire);
            if (log2_outs* o = c->outs.load(std::memory_order_acquire); o && ops) {
                const char* ft = file_text ? file_text : line;
                ops->write(o, level, tagbuf, line, len, ft, file_text ? strlen(file_text) : len, to_file, to_syslog);
            }
        }
        // Every line that got the lock reaches the tail, whichever outputs are switched on.
        tail_append(c, line, len);
        pthread_mutex_unlock(&c->mutex->mutex);
    } else if (c->shell_out.load()) {
        // The lock stayed taken (a thread that failed inside the logger):
        // standard error is written without it, the other outputs are skipped.
        log_shell_write(c, lv, line, len, wait_ms);
    }
    // Masking with 0x2FF keeps the level byte and LOG2_NOEXIT. A plain crit (2) ends the process
    // even after an unlocked or filtered-output write, while crit with LOG2_NOEXIT (0x202) does
    // not.
    if ((level & 0x2FF) == LOG2_CRIT) crit_exit();
    return static_cast<int64_t>(len);
}

// Builds the line with its prefixes and message, then hands it to the
// binary-record hook and the outputs. msg_buf, when given, is msg's own
// buffer (LOG2_LINE_SIZE bytes): the error text is appended there too, so the
// record carries it.
int64_t log_emit(log2_ctx* c, uint32_t level, const char* tag, const char* path, int32_t line_no, const char* func,
                 int err, const char* msg, char* msg_buf, int32_t wait_ms = -1) {
    // Two texts are built side by side: the shown line with every selected prefix, and the file
    // text with only the function prefix, the message and the error text.
    char line_mem[LOG2_LINE_SIZE], file_mem[LOG2_LINE_SIZE];
    line_buf line{line_mem, sizeof line_mem, 0};
    line_buf file{file_mem, sizeof file_mem, 0};
    line_mem[0] = file_mem[0] = 0;
    uint32_t flags = c->flags.load();
    // A bounded write takes no other lock: the thread name needs the registry's.
    if (wait_ms >= 0) flags &= ~LOG2_F_TID_NAME;

    // LOG2_F_TIME wins when both time flags are set, giving e.g. 14:05:09; LOG2_F_TIME_MS alone
    // gives 14:05:09.045. A space follows either form.
    if (flags & (LOG2_F_TIME | LOG2_F_TIME_MS)) {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        struct tm tm;
        localtime_r(&tv.tv_sec, &tm);
        if (flags & LOG2_F_TIME)
            line.printf("%02d:%02d:%02d ", tm.tm_hour, tm.tm_min, tm.tm_sec);
        else
            line.printf("%02d:%02d:%02d.%03d ", tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(tv.tv_usec / 1000));
    }
    // Each remaining prefix is skipped once the line is full.
    if ((flags & LOG2_F_TID) && !line.full()) line.printf("[%u] ", os_thread_id());
    if ((flags & LOG2_F_TID_NAME) && !line.full()) {
        char name[256];
        thread_name(name, sizeof name);
        line.printf("[%s] ", name);
    }
    if ((flags & LOG2_F_FILE) && !line.full()) {
        const char* p = path ? path : "";
        // With the base-name flag the path is cut after its last slash or backslash, e.g.
        // src/a/b.cpp becomes b.cpp.
        if (flags & LOG2_F_FILE_BASE) {
            for (const char* q = p; *q; ++q)
                if (*q == '/' || *q == '\\') p = q + 1;
        }
        line.printf("[%s:%d] ", p, line_no);
    }
    if ((flags & LOG2_F_FUNC) && func && !line.full()) {
        line.printf("%s(): ", func);
        file.printf("%s(): ", func);
    }
    line.append(msg);
    file.append(msg);
    size_t len = line.len;
    // With LOG2_ERRNO, the text of the saved errno plus a newline is appended directly after the
    // message on both lines and in msg_buf. The returned length then includes it.
    if (level & LOG2_ERRNO) {
        char etext[256];
        os_strerror_r(err, etext, sizeof etext);
        if (len < LOG2_LINE_SIZE) {
            line.printf("%s\n", etext);
            file.printf("%s\n", etext);
            if (msg_buf) {
                line_buf m{msg_buf, LOG2_LINE_SIZE, strlen(msg_buf)};
                m.printf("%s\n", etext);
            }
            len = line.len;
        }
    }
    // The binary-record hook sees every message that gets here, including LOG2_BSV_ONLY ones, and
    // receives the bare message rather than the prefixed line.
    if (const log2_outputs* ops = g_outputs.load(std::memory_order_acquire)) {
        if (wait_ms >= 0) ops->record_bounded(level, tag, path, line_no, func, msg, static_cast<uint32_t>(wait_ms));
        else ops->record(level, tag, path, line_no, func, msg);
    }
    // LOG2_BSV_ONLY stops here: after the record, before any output or the tail.
    if (level & LOG2_BSV_ONLY) return static_cast<int64_t>(len);
    line.end_line();
    file.end_line();
    // The length is measured again because end_line may have added a newline; the value returned
    // is the length before that.
    log2_write(c, level, tag, line_mem, strlen(line_mem), file_mem, wait_ms);
    return static_cast<int64_t>(len);
}

}  // namespace

// errno is saved first so the formatting and the outputs leave the caller's value unchanged, and
// so LOG2_ERRNO describes the error the caller saw.
int64_t log2_vprintf(log2_ctx* ctx, uint32_t level, const char* tag, const char* path, int32_t line, const char* func,
                     const char* fmt, va_list ap) {
    int saved = errno;
    if (t_in_logger) return 0;
    in_logger_guard guard;
    log2_ctx* c = get_ctx(ctx);
    // Holding is checked before the hook and the filter. A message is kept when a hook is set or
    // the level lets it through, and it is formatted now. The caller's ctx is stored as given, so
    // a null ctx is resolved at replay. tag, path and func are kept as pointers and must stay
    // valid until the messages are written or dropped.
    if (t_held) {
        // Held back: formatted now, written (or dropped) by another thread.
        if (c->hook.load() || c->level.load() >= static_cast<int>(level & 0xff)) {
            char msg[LOG2_LINE_SIZE];
            msg[0] = 0;
            if (fmt) vsnprintf(msg, sizeof msg, fmt, ap);
            t_held->msgs.push_back({ctx, level, tag, path, line, func, saved, msg});
        }
        errno = saved;
        return 0;
    }
    // A hook takes the call in place of everything else, receiving the unformatted format, the
    // argument list and the saved errno.
    if (log2_hook hook = c->hook.load()) {
        hook(level, tag, path, line, func, saved, fmt, ap);
        return 0;
    }
    if (c->level.load() < static_cast<int>(level & 0xff)) {
        errno = saved;
        return 0;
    }
    char msg[LOG2_LINE_SIZE];
    msg[0] = 0;
    if (fmt) vsnprintf(msg, sizeof msg, fmt, ap);
    // msg is passed as its own buffer so the error text is appended to it too, and the binary
    // record carries it.
    int64_t n = log_emit(c, level, tag, path, line, func, saved, msg, msg);
    errno = saved;
    return n;
}

int64_t log2_printf(log2_ctx* ctx, uint32_t level, const char* tag, const char* path, int32_t line, const char* func,
                    const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int64_t n = log2_vprintf(ctx, level, tag, path, line, func, fmt, ap);
    va_end(ap);
    return n;
}

// Has no depth check, so it also logs from inside a log call of the same thread. It skips holding
// and the hook.
int64_t log2_printf_bounded(log2_ctx* ctx, uint32_t level, const char* tag, const char* path, int32_t line,
                            const char* func, uint32_t wait_ms, const char* fmt, ...) {
    int saved = errno;
    in_logger_guard guard;
    log2_ctx* c = get_ctx(ctx);
    if (c->level.load() < static_cast<int>(level & 0xff)) return 0;
    char msg[LOG2_LINE_SIZE];
    msg[0] = 0;
    va_list ap;
    va_start(ap, fmt);
    if (fmt) vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    // Clamps the wait into the int32 range so it stays non-negative, which log_emit and log2_write
    // read as bounded; e.g. 4294967295 becomes 2147483647.
    auto bound = static_cast<int32_t>(std::min<uint32_t>(wait_ms, 0x7fffffff));
    int64_t n = log_emit(c, level, tag, path, line, func, saved, msg, msg, bound);
    errno = saved;
    return n;
}

// errno is set to err only when LOG2_ERRNO is in the level, so log2_vprintf saves it and appends
// its text. The caller's errno is then left at err.
void log2_vprintf_errno(uint32_t level, const char* tag, const char* path, int32_t line, const char* func, int32_t err,
                        const char* fmt, va_list ap) {
    if (level & LOG2_ERRNO) errno = err;
    log2_vprintf(nullptr, level, tag, path, line, func, fmt, ap);
}

void log2_printf_plug(uint32_t level, const char* tag, const char* path, int32_t line, const char* func, int32_t err,
                      const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log2_vprintf_errno(level, tag, path, line, func, err, fmt, ap);
    va_end(ap);
}

// Returning the previous holder lets holds nest: the caller restores it with a second log2_hold.
log2_held* log2_hold(log2_held* held) {
    log2_held* was = t_held;
    t_held = held;
    return was;
}

// The holder is switched off during replay; otherwise log2_printf would push each message into a
// holder again, possibly the one being iterated. Each message's errno is restored first, so a
// LOG2_ERRNO message shows the error of its original call.
void log2_held_write(log2_held* held) {
    if (!held) return;
    const int saved = errno;
    log2_held* keep = t_held;
    t_held = nullptr;
    for (log2_held_msg& m : held->msgs) {
        errno = m.err;
        log2_printf(m.ctx, m.level, m.tag, m.path, m.line, m.func, "%s", m.text.c_str());
    }
    held->msgs.clear();
    t_held = keep;
    errno = saved;
}

// Writes text as it is, without treating percent signs as format, and a null text as empty. Held
// messages go through log2_printf with a format that copies the text. msg_buf is null because the
// text belongs to the caller.
int64_t log2_puts(log2_ctx* ctx, uint32_t level, const char* tag, const char* path, int32_t line, const char* func,
                  const char* text) {
    int saved = errno;
    if (t_in_logger) return 0;
    if (t_held) return log2_printf(ctx, level, tag, path, line, func, "%s", text ? text : "");
    in_logger_guard guard;
    log2_ctx* c = get_ctx(ctx);
    if (c->level.load() < static_cast<int>(level & 0xff)) return 0;
    int64_t n = log_emit(c, level, tag, path, line, func, saved, text ? text : "", nullptr);
    errno = saved;
    return n;
}

// Writes a finished line without prefixes, hook, holding or binary record, but still through the
// level filter, the outputs and the tail. A len of 0xFFFFFFFF means the line is NUL-terminated.
int64_t log2_write_line(log2_ctx* ctx, uint32_t level, const char* tag, const char* line, uint32_t len) {
    if (!line) return 0;
    // The outputs take lines of the logger's own size: a longer one is cut,
    // as a formatted message is, and still ends with its line break.
    char mem[LOG2_LINE_SIZE];
    line_buf cut{mem, sizeof mem, 0};
    size_t n = len == 0xFFFFFFFFu ? strlen(line) : len;
    // A 10000-byte line keeps its first 8191 bytes, turns the last of them into a newline and is
    // written as 8191 bytes. A line that fits is passed as given, with no newline added.
    if (n > sizeof mem - 1) {
        memcpy(mem, line, sizeof mem - 1);
        cut.len = sizeof mem - 1;
        mem[cut.len] = 0;
        cut.end_line();
        line = mem;
        n = cut.len;
    }
    in_logger_guard guard;
    return log2_write(get_ctx(ctx), level, tag, line, n, nullptr);
}

// ---- settings ----

bool log_self_dbg_on() { return g_self_dbg.load(); }

void log_self_dbg_enable() { g_self_dbg.store(true); }

// Writes straight to descriptor 2, not through the logger, and cuts each message to 4095
// characters.
void log_self_dbg(const char* fmt, ...) {
    if (!g_self_dbg.load()) return;
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    (void)os_fd_write_all(2, buf, strlen(buf));
}

// Matches the lower-case setting words exactly. An unknown or null name is reported on standard
// error and gives -1.
int log_level_2_int(const char* name) {
    if (name)
        for (const auto& r : k_levels)
            if (strcmp(r.name, name) == 0) return r.value;
    fprintf(stderr, "error: invalid level [%s]\n", name ? name : "");
    return -1;
}

const char* log_level_2_str(int value) {
    const level_row* r = level_find(value);
    return r ? r->name : unknown_level(value);
}

const char* log_level_2_prefix(int value) {
    const level_row* r = level_find(value);
    return r ? r->prefix : unknown_level(value);
}

const char* log_level_2_std(int value) {
    const level_row* r = level_find(value);
    return r ? r->std_name : unknown_level(value);
}

// Same as log_level_2_int, but matched against the upper-case prefixes.
int log_prefix_2_int(const char* name) {
    if (name)
        for (const auto& r : k_levels)
            if (strcmp(r.prefix, name) == 0) return r.value;
    fprintf(stderr, "error: invalid prefix [%s]\n", name ? name : "");
    return -1;
}

// Parses words separated by '|', starting from colour on; e.g. "time_ms|file" gives 0x20 | 0x40 |
// 0x8 | 0x10 = 0x78. time_ms clears the seconds-only flag because log_emit prefers that flag when
// both are set. Words of 64 characters or more are cut to 63 and so match nothing.
uint32_t log_flags_2_int(const char* text) {
    uint32_t f = LOG2_F_COLOR;
    const char* p = text ? text : "";
    while (true) {
        const char* bar = strchr(p, '|');
        size_t n = bar ? static_cast<size_t>(bar - p) : strlen(p);
        char w[64];
        if (n < sizeof w) {
            memcpy(w, p, n);
            w[n] = 0;
        } else {
            snprintf(w, sizeof w, "%.*s", static_cast<int>(sizeof w - 1), p);
        }
        if (strcmp(w, "no_colour") == 0) f &= ~LOG2_F_COLOR;
        else if (strcmp(w, "time") == 0) f |= LOG2_F_TIME;
        else if (strcmp(w, "time_ms") == 0) f = (f & ~LOG2_F_TIME) | LOG2_F_TIME_MS;
        else if (strcmp(w, "func") == 0) f |= LOG2_F_FUNC;
        else if (strcmp(w, "tid") == 0) f |= LOG2_F_TID;
        else if (strcmp(w, "tid_name") == 0) f |= LOG2_F_TID_NAME;
        else if (strcmp(w, "file") == 0) f |= LOG2_F_FILE | LOG2_F_FILE_BASE;
        else fprintf(stderr, "Invalid tags: [%s]\n", w);
        if (!bar) break;
        p = bar + 1;
    }
    log_self_dbg("log_flags_2_int=%s 0x%x\n", text ? text : "", f);
    return f;
}

const char* log_level_help() {
    // Built once, on the first call; the language makes the static initialisation thread-safe, and
    // the text lives in a static buffer.
    static const char* text = [] {
        static char buf[128];
        snprintf(buf, sizeof buf, "log.verb=%d\nlog.dbg=%d\nlog.info=%d\nlog.noti=%d\nlog.warn=%d\nlog.err=%d\nlog.crit=%d",
                 8, 7, 6, 5, 4, 3, 2);
        return buf;
    }();
    return text;
}

const char* log_level_names() { return "verb|dbg|info|noti|warn|err|crit"; }

// arg is a number or a pointer depending on the code. It is a level, flags or a callback for the
// setters, a NUL-terminated text for the _STR codes, and the address of a 4-byte destination for
// LOG2_IOC_GET_LEVEL, which size must cover.
int64_t log2_ioctl(log2_ctx* ctx, int32_t code, uintptr_t arg, uint32_t size) {
    log2_ctx* c = get_ctx(ctx);
    const char* text = reinterpret_cast<const char*>(arg);
    switch (code) {
    case LOG2_IOC_LEVEL:
        // Stores any value, without checking it against the level table.
        c->level.store(static_cast<int32_t>(arg));
        return 0;
    case LOG2_IOC_FLAGS:
        c->flags.store(static_cast<uint32_t>(arg));
        return 0;
    case LOG2_IOC_LEVEL_STR: {
        int v = log_level_2_int(text);
        if (v < 0) return -1;
        c->level.store(v);
        return 0;
    }
    case LOG2_IOC_FLAGS_STR:
        c->flags.store(log_flags_2_int(text));
        return 0;
    case LOG2_IOC_CB_HIGH:
        c->cb_high.store(reinterpret_cast<log2_cb>(arg));
        return 0;
    case LOG2_IOC_CB_LOW:
        c->cb_low.store(reinterpret_cast<log2_cb>(arg));
        return 0;
    case LOG2_IOC_GET_LEVEL:
        if (!arg || size < 4) return -1;
        *reinterpret_cast<uint32_t*>(arg) = static_cast<uint32_t>(c->level.load());
        return 0;
    // Codes 20 to 24 go to the registered outputs under the set-up lock, making the context's
    // output state on first use. Without registered outputs they give -1.
    case LOG2_IOC_FILE:
    case LOG2_IOC_FILE_DIR:
    case LOG2_IOC_FILE_SIZE:
    case LOG2_IOC_BSV_URL:
    case LOG2_IOC_SYSLOG_URL: {
        const log2_outputs* ops = g_outputs.load(std::memory_order_acquire);
        if (!ops) return -1;
        std::lock_guard<std::mutex> g(c->conf);
        log2_outs* o = outs_locked(c, ops);
        return o ? ops->control(o, code, arg) : -1;
    }
    // Any non-zero arg switches the output on.
    case LOG2_IOC_SHELL_OUT:
        c->shell_out.store(arg ? 1 : 0);
        return 0;
    case LOG2_IOC_FILE_OUT:
        c->file_out.store(arg ? 1 : 0);
        return 0;
    case LOG2_IOC_SYSLOG_OUT:
        c->syslog_out.store(arg ? 1 : 0);
        return 0;
    default:
        fprintf(stderr, "Invalid command code\n");
        return -1;
    }
}

// Each separate context gets its own heap mutex, so its writes never wait on the process-wide
// logger. If either allocation fails, nothing is leaked and null is returned. Output state is made
// later, at the first set-up.
log2_ctx* log2_new() {
    auto* c = new (std::nothrow) log2_ctx();
    if (!c) return nullptr;
    auto* m = new (std::nothrow) os_mutex{PTHREAD_MUTEX_INITIALIZER};
    if (!m) {
        delete c;
        return nullptr;
    }
    ctx_defaults(c, m);
    return c;
}

void log2_set_outputs(const log2_outputs* outputs) { g_outputs.store(outputs, std::memory_order_release); }

void log2_set_platform(const log2_platform* platform) { g_platform.store(platform, std::memory_order_release); }

log2_ctx* log2_get_ctx(log2_ctx* ctx) { return get_ctx(ctx); }

// Lock-free fast path for a state already made; outs_locked checks again under conf, so two racing
// threads make only one.
log2_outs* log2_get_outs(log2_ctx* ctx) {
    log2_ctx* c = get_ctx(ctx);
    if (log2_outs* o = c->outs.load(std::memory_order_acquire)) return o;
    const log2_outputs* ops = g_outputs.load(std::memory_order_acquire);
    if (!ops) return nullptr;
    std::lock_guard<std::mutex> g(c->conf);
    return outs_locked(c, ops);
}

// g_mark decides what the caller gets. Mark 0 gives the process-wide context set to its defaults.
// Mark 1 gives it as first use left it, settings included. Mark 2 means an earlier log2_init holds
// it, so the caller gets a new separate context from log2_new. The ini file is read only when a
// path is given and outputs are registered.
log2_ctx* log2_init(const char* ini_path, const char* name) {
    if (getenv("KXDBGLOG")) g_self_dbg.store(true);
    log2_ctx* c;
    {
        std::lock_guard<std::mutex> lk(g_life);
        int mark = g_mark.load();
        if (mark == 0) {
            ctx_defaults(&g_ctx, &g_mutex);
            g_exit_done.store(false);
            g_mark.store(2);
            c = &g_ctx;
        } else if (mark == 1) {
            g_mark.store(2);
            c = &g_ctx;
        } else {
            c = nullptr;
        }
    }
    if (!c) c = log2_new();
    if (!c) return nullptr;
    log_self_dbg("conf_file=%s\n", ini_path ? ini_path : "");
    if (!ini_path) return c;
    if (const log2_outputs* ops = g_outputs.load(std::memory_order_acquire)) ops->configure(c, ini_path, name);
    return c;
}

// A separate context is closed and freed along with its mutex, so it must not be used afterwards.
// For the process-wide one, the exchange lets only the first of repeated calls continue. The
// outputs are closed, the outputs library and the name registry are told to end, and mark 0 makes
// the next use reapply the defaults.
int log2_exit(log2_ctx* ctx) {
    if (ctx && ctx != &g_ctx) {
        close_outputs(ctx);
        pthread_mutex_destroy(&ctx->mutex->mutex);
        delete ctx->mutex;
        delete ctx;
        return 0;
    }
    if (g_exit_done.exchange(true)) return 0;
    std::lock_guard<std::mutex> lk(g_life);
    if (g_mark.load() == 0) return 0;
    close_outputs(&g_ctx);
    if (const log2_outputs* ops = g_outputs.load(std::memory_order_acquire)) ops->exit();
    if (const log2_platform* p = g_platform.load(std::memory_order_acquire)) p->thread_names_free();
    // Back to the defaults: a later log call starts afresh.
    g_mark.store(0, std::memory_order_release);
    return 0;
}

// Returns the newest whole lines, oldest first, as one string.
const char* log2_get_last_msg(log2_ctx* ctx) { return get_ctx(ctx)->tail; }

// Returns the value stored, not a status.
int log2_set_level(log2_ctx* ctx, int value) {
    get_ctx(ctx)->level.store(value);
    return value;
}

// Unlike log2_set_level, returns 0 on success or -1 for an unknown name.
int log2_set_level_str(log2_ctx* ctx, const char* name) {
    int v = log_level_2_int(name);
    if (v < 0) return -1;
    get_ctx(ctx)->level.store(v);
    return 0;
}

int log2_get_level(log2_ctx* ctx) { return get_ctx(ctx)->level.load(); }

const char* log2_get_level_str(log2_ctx* ctx) { return log_level_2_str(get_ctx(ctx)->level.load()); }

void log2_set_hook(log2_ctx* ctx, log2_hook hook) { get_ctx(ctx)->hook.store(hook); }
