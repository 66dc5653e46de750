// The logger: one call for every component, filtered by level, with
// configurable line prefixes, written under one mutex to each output.
//
// This is its core, below every other library of the project: levels, the
// call path with its prefixes, standard error, the tail of the newest lines
// and the held messages. What it needs from the libraries above it comes in
// as records of operations: the outputs (the log file and capture files,
// syslog, binary records over UDP, the "log" section of an ini file; see
// liblogout/log_outputs.h) registered at start-up, and the platform layer's
// thread-name registry, registered when the registry is made.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "liblog/log_sys.h"

// The registered outputs' state of one context (liblogout/log_outputs.h).
struct log2_outs;

// Level word: the level in the low byte, flag bits above it.
enum : uint32_t {
    LOG2_CRIT = 2,
    LOG2_ERR = 3,
    LOG2_WARN = 4,
    LOG2_NOTI = 5,
    LOG2_INFO = 6,
    LOG2_DBG = 7,
    LOG2_VERB = 8,

    LOG2_ERRNO = 0x100,     // append the text of the caller's errno
    LOG2_NOEXIT = 0x200,    // a crit message that does not end the process
    LOG2_BSV = 0x400,       // also send as a binary log record
    LOG2_BSV_ONLY = 0x800,  // send as a binary log record only
};

// Prefix flags.
enum : uint32_t {
    LOG2_F_TID = 0x1,
    LOG2_F_TIME = 0x2,
    LOG2_F_FUNC = 0x4,
    LOG2_F_FILE = 0x8,
    LOG2_F_FILE_BASE = 0x10,
    LOG2_F_COLOR = 0x20,
    LOG2_F_TIME_MS = 0x40,
    LOG2_F_TID_NAME = 0x80,
    LOG2_F_DEFAULT = 0x27,
};

// Control codes of log2_ioctl.
enum : int32_t {
    LOG2_IOC_LEVEL = 1,
    LOG2_IOC_FLAGS = 2,
    LOG2_IOC_LEVEL_STR = 3,
    LOG2_IOC_FLAGS_STR = 4,
    LOG2_IOC_CB_HIGH = 5,  // callback for levels 5 and above
    LOG2_IOC_CB_LOW = 6,   // callback for levels below 5
    LOG2_IOC_GET_LEVEL = 7,
    LOG2_IOC_FILE = 20,
    LOG2_IOC_FILE_DIR = 21,
    LOG2_IOC_FILE_SIZE = 22,
    LOG2_IOC_BSV_URL = 23,
    LOG2_IOC_SYSLOG_URL = 24,
    LOG2_IOC_SHELL_OUT = 40,
    LOG2_IOC_FILE_OUT = 42,
    LOG2_IOC_SYSLOG_OUT = 43,
};

inline constexpr size_t LOG2_LINE_SIZE = 8192;
inline constexpr size_t LOG2_TAIL_SIZE = 1024;

// Output callback: (level, tag, line, length); the result is ignored.
using log2_cb = int (*)(uint32_t level, const char* tag, const char* line, uint32_t len);
// Replace hook: takes every log2_printf call in place of the logger.
using log2_hook = void (*)(uint32_t level, const char* tag, const char* path, int32_t line, const char* func,
                           int err, const char* fmt, va_list ap);

struct log2_ctx {
    std::atomic<uint32_t> flags;
    std::atomic<int32_t> level;
    std::atomic<uint8_t> shell_out;
    std::atomic<uint8_t> file_out;
    std::atomic<uint8_t> syslog_out;
    os_mutex* mutex;
    std::atomic<log2_cb> cb_high;
    std::atomic<log2_cb> cb_low;
    std::atomic<log2_hook> hook;
    char tail[LOG2_TAIL_SIZE];
    uint32_t tail_cap;
    uint32_t tail_len;
    // The registered outputs' state, made at the first set-up of one of them
    // (log2_get_outs). The file and syslog outputs write under the mutex;
    // the UDP record output is fed by the binary-record hook outside it.
    std::atomic<log2_outs*> outs;
    // Serialises setting up and closing the outputs (never held while
    // writing), so set-up may log.
    std::mutex conf;
};

// The outputs besides standard error and the tail: one record of operations,
// handed to the logger at start-up by the library that has them.
struct log2_outputs {
    // A context's state at its defaults (the process-wide context's lives as
    // long as the process); none when it cannot be made.
    log2_outs* (*make)(log2_ctx* owner, bool process_wide);
    // Closes every output and puts the state back to its defaults.
    void (*close)(log2_outs* outs);
    // Closes every output and frees the state (a context of log2_new).
    void (*free)(log2_outs* outs);
    // One line under the context's mutex: the file output takes the file
    // text, syslog the line; each only when its switch is on.
    void (*write)(log2_outs* outs, uint32_t level, const char* tag, const char* line, size_t len,
                  const char* file_text, size_t file_len, bool to_file, bool to_syslog);
    // log2_ioctl's codes 20 to 24, under the context's set-up lock.
    int64_t (*control)(log2_outs* outs, int32_t code, uintptr_t arg);
    // log2_init's reading of the logger's section of an ini file.
    void (*configure)(log2_ctx* ctx, const char* ini_path, const char* name);
    // The binary-record hook: every message past the level filter, outside
    // the mutex; the bounded form waits at most wait_ms for its locks.
    void (*record)(uint32_t level, const char* tag, const char* path, int32_t line, const char* func,
                   const char* msg);
    void (*record_bounded)(uint32_t level, const char* tag, const char* path, int32_t line, const char* func,
                           const char* msg, uint32_t wait_ms);
    // The end of the process-wide logger, after its outputs are closed.
    void (*exit)();
};

// Registers the outputs (none: takes them away). Until then the logger
// writes standard error and its tail only: codes 20 to 24 of log2_ioctl give
// -1 and log2_init reads no ini file.
void log2_set_outputs(const log2_outputs* outputs);

// What the core takes from the platform layer's thread-name registry.
struct log2_platform {
    // The calling thread's name text into buf (the bare thread id of a
    // thread without a name); returns buf.
    char* (*thread_name)(char* buf, size_t size);
    // Frees the registry: the end of the process-wide logger.
    void (*thread_names_free)();
};

// Registers the registry. Before that, the "tid_name" prefix shows the bare
// thread id, which is what the registry gives for a thread it does not know.
void log2_set_platform(const log2_platform* platform);

// The context itself, or the process-wide one for none (made on first use).
log2_ctx* log2_get_ctx(log2_ctx* ctx);
// The outputs' state of a context (none: the process-wide one), made when it
// has none yet; none without registered outputs.
log2_outs* log2_get_outs(log2_ctx* ctx);

int64_t log2_printf(log2_ctx* ctx, uint32_t level, const char* tag, const char* path, int32_t line,
                    const char* func, const char* fmt, ...) __attribute__((format(printf, 7, 8)));
int64_t log2_vprintf(log2_ctx* ctx, uint32_t level, const char* tag, const char* path, int32_t line,
                     const char* func, const char* fmt, va_list ap) __attribute__((format(printf, 7, 0)));
// For a fatal-signal handler: log2_printf that waits at most wait_ms for
// the logger's lock (the failing thread may hold it) and otherwise writes the
// line to standard error only, without the lock. Unlike log2_printf it also
// logs from inside a log call of the same thread, and it skips the thread-name
// prefix (the name registry has a lock of its own).
int64_t log2_printf_bounded(log2_ctx* ctx, uint32_t level, const char* tag, const char* path, int32_t line,
                            const char* func, uint32_t wait_ms, const char* fmt, ...)
    __attribute__((format(printf, 8, 9)));
void log2_printf_plug(uint32_t level, const char* tag, const char* path, int32_t line, const char* func,
                      int32_t err, const char* fmt, ...) __attribute__((format(printf, 7, 8)));
void log2_vprintf_errno(uint32_t level, const char* tag, const char* path, int32_t line, const char* func,
                        int32_t err, const char* fmt, va_list ap) __attribute__((format(printf, 7, 0)));
int64_t log2_puts(log2_ctx* ctx, uint32_t level, const char* tag, const char* path, int32_t line,
                  const char* func, const char* text);

int64_t log2_ioctl(log2_ctx* ctx, int32_t code, uintptr_t arg, uint32_t size);
inline int64_t log2_ioctl(log2_ctx* ctx, int32_t code, const char* text) {
    return log2_ioctl(ctx, code, reinterpret_cast<uintptr_t>(text), 0);
}
log2_ctx* log2_init(const char* ini_path, const char* name);
int log2_exit(log2_ctx* ctx);
// A logger of its own, separate from the process-wide one; freed by log2_exit.
log2_ctx* log2_new();

const char* log2_get_last_msg(log2_ctx* ctx);
// The logger's own set-up diagnostics, on standard error while switched on
// (KXDBGLOG in the environment, or the ini key "debug"); never switched off.
void log_self_dbg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
bool log_self_dbg_on();
void log_self_dbg_enable();

int log_level_2_int(const char* name);
const char* log_level_2_str(int value);
const char* log_level_2_prefix(int value);
const char* log_level_2_std(int value);
int log_prefix_2_int(const char* name);
uint32_t log_flags_2_int(const char* text);
const char* log_level_help();
const char* log_level_names();

int log2_set_level(log2_ctx* ctx, int value);
int log2_set_level_str(log2_ctx* ctx, const char* name);
int log2_get_level(log2_ctx* ctx);
const char* log2_get_level_str(log2_ctx* ctx);
int64_t log2_write_line(log2_ctx* ctx, uint32_t level, const char* tag, const char* line, uint32_t len);
void log2_set_hook(log2_ctx* ctx, log2_hook hook);

// Messages held back. A worker whose results may be thrown away (a read made
// ahead of its use) holds its thread's messages in one of these instead of
// writing them; the thread that takes the result writes them then, as if it
// had logged them itself, and a result thrown away drops its messages. Only
// messages the logger's level lets through at the time are kept.
struct log2_held_msg {
    log2_ctx* ctx;
    uint32_t level;
    const char* tag;
    const char* path;
    int32_t line;
    const char* func;
    int err;
    std::string text;
};
struct log2_held {
    std::vector<log2_held_msg> msgs;
};
// The calling thread's messages go to held from now on (nullptr: to the
// logger again); the answer is where they went until now.
log2_held* log2_hold(log2_held* held);
// Writes the held messages in order (each as the logger would have written
// it on the calling thread) and empties held.
void log2_held_write(log2_held* held);
// Drops the held messages.
inline void log2_held_clear(log2_held* held) { held->msgs.clear(); }

// Logs through the process-wide logger at the calling place.
#define LOG2(level, tag, ...) log2_printf(nullptr, (level), (tag), __FILE__, __LINE__, __func__, __VA_ARGS__)
