/*
 * Bundles the file, syslog and UDP binary-record outputs of one logger context and hands their
 * operations to the logger's core as one constant table. make builds the bundle, static for the
 * process-wide logger and on the heap otherwise, and initialises each output under the owner's
 * lock. write sends a line out to the file and syslog outputs; control routes paths, URLs and
 * sizes; configure applies an ini file's log section through log2_ioctl. close resets to defaults,
 * and free also releases the memory.
 */
#include "liblogout/log_outputs.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "libbsv/bsv_chan.h"
#include "libbsv/bsv_log.h"
#include "libconf/ini/conf.h"
#include "libpal/memory/pl_mem.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/str_size.h"

namespace {

// The process-wide logger's outputs live in static storage, as the logger
// does: a thread that still logs while the program ends never meets freed
// memory.
log2_outs g_process_outs;

void outs_defaults(log2_outs* o, log2_ctx* owner) {
    log_file_init(&o->file, owner->mutex);
    log_net_init(&o->net, owner);
    log_bsv_udp_init(&o->bsv);
}

// A bundle that is not process-wide is zeroed memory with the struct constructed in place, which
// outs_free undoes with the destructor and then pl_free.
log2_outs* outs_make(log2_ctx* owner, bool process_wide) {
    log2_outs* o;
    if (process_wide) {
        o = &g_process_outs;
    } else {
        void* mem = pl_zalloc(sizeof(log2_outs));
        if (!mem) return nullptr;
        o = new (mem) log2_outs();
    }
    os_mutex_guard g(owner->mutex);
    outs_defaults(o, owner);
    return o;
}

void outs_close_only(log2_outs* o) {
    log_bsv_udp_close(&o->bsv);
    log_net_close(&o->net);
    log_file_close(&o->file);
}

void outs_close(log2_outs* o) {
    outs_close_only(o);
    // The owner comes from the net state, which log_net_init filled, since close gets only the
    // bundle.
    log2_ctx* owner = o->net.owner;
    os_mutex_guard g(owner ? owner->mutex : nullptr);
    outs_defaults(o, owner);
}

void outs_free(log2_outs* o) {
    outs_close_only(o);
    o->~log2_outs();
    pl_free(o);
}

void outs_write(log2_outs* o, uint32_t level, const char* tag, const char* line, size_t len, const char* file_text,
                size_t file_len, bool to_file, bool to_syslog) {
    // The file output gets its own text and length, and syslog gets the line. Each is skipped when
    // its switch is off, and neither result reaches the caller.
    if (to_file) log_file_write(&o->file, level, tag, file_text, file_len);
    if (to_syslog) log_net_write(&o->net, level, tag, line, len);
}

int64_t outs_control(log2_outs* o, int32_t code, uintptr_t arg) {
    const char* text = reinterpret_cast<const char*>(arg);
    switch (code) {
    case LOG2_IOC_FILE: return log_file_open(&o->file, text);
    case LOG2_IOC_FILE_DIR: return log_file_set_dir(&o->file, text);
    case LOG2_IOC_FILE_SIZE:
        // The pointer-sized argument is a byte count here, clamped so the signed conversion stays
        // positive; log_file_set_size then caps it to the i32 range.
        return log_file_set_size(&o->file, static_cast<int64_t>(std::min<uintptr_t>(arg, INT64_MAX)));
    case LOG2_IOC_BSV_URL: return log_bsv_udp_open(&o->bsv, text);
    case LOG2_IOC_SYSLOG_URL: return log_net_open(&o->net, text);
    default: return -1;
    }
}

// A size text that reads as one but for its value: digits, and a suffix
// of the size table or none.
bool size_too_large(const char* text) {
    // The digits are replaced by "1", so only the suffix is checked: "99999999999999999999"
    // becomes "1", which reads, so the text was a size too large, while "abc" has no digits and
    // returns false.
    const size_t digits = strspn(text, "0123456789");
    if (digits == 0) return false;
    std::string one = "1";
    one += text + digits;
    uint64_t ignored = 0;
    return str_to_size_checked(one.c_str(), &ignored) == 0;
}

// The settings of section "log" (or "log_<name>") of a configuration file,
// in a fixed order; an absent or empty key changes nothing. The outputs a
// build does not have refuse their keys with their own message.
void log2_apply_conf(log2_ctx* c, conf_ctx* conf, const char* name) {
    char section[300];
    // %.255s keeps "log_" plus the name within the 300-byte buffer.
    if (name) snprintf(section, sizeof section, "log_%.255s", name);
    else snprintf(section, sizeof section, "log");
    auto value = [&](const char* key) {
        const char* v = conf_get_string(conf, section, key, "");
        return v ? v : "";
    };

    const char* v = value("debug");
    // Debug output is turned on first, so the reports of the keys that follow already print.
    if (strcmp(v, "1") == 0) log_self_dbg_enable();
    log_self_dbg("log.debug=%s\n", v);

    v = value("level");
    log_self_dbg("log.level=%s\n", v);
    if (*v) log2_ioctl(c, LOG2_IOC_LEVEL_STR, v);

    v = value("flags");
    log_self_dbg("log.flags=%s\n", v);
    if (*v) log2_ioctl(c, LOG2_IOC_FLAGS_STR, v);

    v = value("syslog");
    log_self_dbg("log.syslog=%s\n", v);
    if (*v) {
        log2_ioctl(c, LOG2_IOC_SYSLOG_URL, v);
        log2_ioctl(c, LOG2_IOC_SYSLOG_OUT, 1, 0);
    }

    v = value("bsvlog");
    log_self_dbg("log.bsvlog=%s\n", v);
    if (*v) log2_ioctl(c, LOG2_IOC_BSV_URL, v);

    // The order of keys matters: the directory and mode are set before "file" opens, so a relative
    // name is joined to that directory and opened with that mode; the size follows the open.
    v = value("file_dir");
    log_self_dbg("log.file_dir=%s\n", v);
    if (*v) log2_ioctl(c, LOG2_IOC_FILE_DIR, v);

    v = value("file_mode");
    if (*v) {
        // A mode that is neither "a" nor "w" appends: emptying the old log
        // on a misspelt mode would lose it.
        if (strcmp(v, "a") != 0 && strcmp(v, "w") != 0) {
            fprintf(stderr, "error: invalid file_mode [%s] (a|w): the log file is appended to\n", v);
            v = "a";
        }
        if (log2_outs* o = log2_get_outs(c)) log_file_set_mode(&o->file, v);
    }

    v = value("file");
    log_self_dbg("log.file=%s\n", v);
    if (*v) {
        // The switch goes on also when the open failed; the output then
        // drops its lines.
        log2_ioctl(c, LOG2_IOC_FILE, v);
        log2_ioctl(c, LOG2_IOC_FILE_OUT, 1, 0);
    }

    v = value("file_size");
    log_self_dbg("log.file_size=%s\n", v);
    if (*v) {
        constexpr uint64_t k_min_file_size = 2048;
        uint64_t size = 0;
        const bool read = str_to_size_checked(v, &size) == 0;
        // There are three outcomes. Text that is no size warns and changes nothing. A size too
        // large for 64 bits, or one of at least 2048, is set, capped at INT32_MAX. A readable size
        // below 2048 warns. For example, "3000000000" sets 2147483647 and "1000" warns.
        if (!read && !size_too_large(v)) {
            log2_printf(c, LOG2_WARN, "tag", __FILE__, __LINE__, __func__,
                        "log2_ioctl log.file_size=%s (not a size error)\n", v);
        } else if (!read || size >= k_min_file_size) {
            // The cap is an i32: a larger size is its largest value, not a
            // wrapped one; one beyond any 64-bit count is named.
            if (!read)
                log2_printf(c, LOG2_WARN, "tag", __FILE__, __LINE__, __func__,
                            "log2_ioctl log.file_size=%s (capped at %d)\n", v, INT32_MAX);
            size = read ? std::min<uint64_t>(size, INT32_MAX) : INT32_MAX;
            log2_ioctl(c, LOG2_IOC_FILE_SIZE, static_cast<uintptr_t>(size), 0);
            log_self_dbg("log2_ioctl log.file_size=%llu\n", static_cast<unsigned long long>(size));
        } else {
            log2_printf(c, LOG2_WARN, "tag", __FILE__, __LINE__, __func__,
                        "log2_ioctl log.file_size=%llu (must>=%llu error)\n", static_cast<unsigned long long>(size),
                        static_cast<unsigned long long>(k_min_file_size));
        }
    }
}

void outs_configure(log2_ctx* c, const char* ini_path, const char* name) {
    conf_ctx* conf = conf_load(ini_path);
    if (!conf) {
        log_self_dbg("conf_load %s failed\n", ini_path);
        return;
    }
    log2_apply_conf(c, conf, name);
    conf_close(conf);
}

// bsv_exit's result is dropped, since the table's exit slot returns nothing.
void records_exit() { (void)bsv_exit(); }

constexpr log2_outputs k_outputs = {
    .make = outs_make,
    .close = outs_close,
    .free = outs_free,
    .write = outs_write,
    .control = outs_control,
    .configure = outs_configure,
    .record = bsv_log_hook,
    .record_bounded = bsv_log_hook_bounded,
    .exit = records_exit,
};

}  // namespace

void log_outputs_register() { log2_set_outputs(&k_outputs); }

const char* log2_get_file_name(log2_ctx* ctx) {
    log2_outs* o = log2_get_outs(ctx);
    return o ? log_file_get_name(&o->file) : "";
}

int log2_get_file_fd(log2_ctx* ctx) {
    log2_ctx* c = log2_get_ctx(ctx);
    log2_outs* o = log2_get_outs(c);
    // The descriptor is read under the owner's lock, which the file output's getters expect.
    os_mutex_guard g(c->mutex);
    return o ? log_file_get_fd(&o->file) : -1;
}

void log2_get_info(log2_ctx* ctx, log2_info* info) {
    if (!info) return;
    log2_ctx* c = log2_get_ctx(ctx);
    log2_outs* o = log2_get_outs(c);
    // The configuration lock is taken before the owner's lock, and both are held, so the settings
    // and the output names form one snapshot.
    std::lock_guard<std::mutex> conf(c->conf);
    os_mutex_guard g(c->mutex);
    info->level = c->level.load();
    info->flags = c->flags.load();
    info->shell_out = c->shell_out.load();
    info->file_out = c->file_out.load();
    snprintf(info->file_name, sizeof info->file_name, "%s", o ? log_file_get_name(&o->file) : "");
    info->file_size = o ? static_cast<uint64_t>(log_file_get_size(&o->file)) : 0;
    info->syslog_out = c->syslog_out.load();
    snprintf(info->syslog_url, sizeof info->syslog_url, "%s", o ? log_net_get_url(&o->net) : "");
    snprintf(info->bsv_url, sizeof info->bsv_url, "%s", o ? log_bsv_udp_get_url(&o->bsv) : "");
}

char* log2_info_text(log2_ctx* ctx) {
    // The snapshot, with over 20 KB of text fields, lives on the heap and is freed after
    // formatting.
    log2_info* i = static_cast<log2_info*>(pl_zalloc(sizeof(log2_info)));
    if (!i) return nullptr;
    log2_get_info(ctx, i);
    // A value with a space, tab or semicolon is wrapped in single quotes, so a file name "my log"
    // prints as 'my log'; other values print bare.
    auto q = [](const char* s) { return strpbrk(s, " \t;") ? "'" : ""; };
    char* out = nullptr;
    os_asprintf(&out,
                "log_level=%s\nlog_shell_enale_out=%d\nlog_file_enale_out=%d\nlog_file_name=%s%s%s\n"
                "log_file_max_size=%d\nlog_syslog_enale_out=%d\nlog_syslog_url=%s%s%s\nlog_bsvlog_url=%s%s%s\n",
                log_level_2_str(i->level), i->shell_out, i->file_out, q(i->file_name), i->file_name, q(i->file_name),
                static_cast<int>(i->file_size), i->syslog_out, q(i->syslog_url), i->syslog_url, q(i->syslog_url),
                q(i->bsv_url), i->bsv_url, q(i->bsv_url));
    pl_free(i);
    return out;
}

void log2_set_thread_name(const char* name) {
    if (name) os_thread_name_set(name);
    else os_thread_name_del();
}
