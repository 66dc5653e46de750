// The engine's lifecycle: set-up, the worker thread's frame, stop and close.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "libdd/dd.h"
#include "libdd/dd_digest.h"
#include "libdd/dd_priv.h"
#include "libpal/memory/pl_mem.h"
#include "libjob/file_hash.h"
#include "libpal/network/url.h"
#include "libpal/os/posix/os_system.h"
#include "libpal/string/str_safe.h"
#include "liblog/log2.h"

namespace {

std::atomic<bool> g_global_done{false};

void release(dd_ctx* ctx, bool records);
// Drops a hold on the context; the last frees it.
void ctx_release(dd_ctx* ctx);

constexpr int64_t k_bs_warn = 0x8000000;  // 128 MiB

// The block size as the operands gave it ("bs=1G"), or its number.
const char* block_named(const dd_opts* o, char* buf, size_t size) {
    if (o->ibs_text && *o->ibs_text) return o->ibs_text;
    snprintf(buf, size, "bs=%d", static_cast<int>(o->ibs));
    return buf;
}

bool remote_side(uint32_t scheme) { return scheme == URL_CLASS_KXP || scheme == URL_CLASS_NAME; }

// A remote storage server takes a whole step in one request where it does
// the work itself (a hash, count, compare or wipe step of several blocks) or
// a block goes packed, and answers once it is done: a step of 128 MiB or
// more may outlast the connection's read time-out. Said only where the run
// has such a side; local reads and writes have no time-out.
void warn_large_steps(const dd_ctx* ctx, const dd_opts* o) {
    if (ctx->ibs < k_bs_warn) return;
    if (!(ctx->need_in && remote_side(ctx->in_scheme)) && !(ctx->need_out && remote_side(ctx->out_scheme))) return;
    char buf[32];
    const char* named = block_named(o, buf, sizeof buf);
    const long long blocks = o->ibs > 0 ? static_cast<long long>(ctx->ibs / o->ibs) : 1;
    if (blocks > 1)
        LOG2(LOG2_ERR, "dd_a",
             "warn: %s: steps of %lld blocks (%lld bytes) are large: a remote storage server may not answer one "
             "within its read time-out\n",
             named, blocks, static_cast<long long>(ctx->ibs));
    else
        LOG2(LOG2_ERR, "dd_a",
             "warn: %s: blocks of %lld bytes are large: a remote storage server may not answer one within its read "
             "time-out\n",
             named, static_cast<long long>(ctx->ibs));
}

const char* mode_name(uint32_t mode) {
    switch (mode) {
    case DD_MODE_CLEAR: return "clear_mode";
    case DD_MODE_HASH: return "hash_mode";
    case DD_MODE_DIFF:
    case DD_MODE_DIFF_HASH:
    case DD_MODE_DIFF_BIN: return "diff_mode";
    case DD_MODE_SYNC: return "sync_mode";
    case DD_MODE_BCOUNT: return "bcount_mode";
    default: return "copy";
    }
}

// One line of the run's settings, logged as the worker's own.
template <typename... A>
void mode_line(const char* fmt, A... args) {
    log2_printf(nullptr, LOG2_DBG, "dd_a", __FILE__, __LINE__, "dd_work_thread", fmt, args...);
}

// The settings of the run's mode, at dbg level.
void log_mode_lines(const dd_ctx* ctx) {
    switch (ctx->mode) {
    case DD_MODE_CLEAR:
        if (ctx->clear_rec->value > 0xff) mode_line("%s", "clear_chr=[RANDOM]\n");
        else mode_line("clear_chr=[%02X]\n", static_cast<unsigned>(ctx->clear_rec->value));
        mode_line("bs_count=[%d]\n", ctx->clear_rec->bs_count);
        break;
    case DD_MODE_HASH: {
        const char* names = file_hash_flag_str(ctx->hash_rec->param.hash_flag);
        mode_line("hash_mode=[%s]\n", names ? names : "");
        mode_line("bs_count=[%d]\n", ctx->hash_rec->bs_count);
        mode_line("use_thread_pool=[%d]\n", ctx->hash_rec->param.thread);
        break;
    }
    case DD_MODE_BCOUNT:
        mode_line("%s", "bcount_mode=[byte]\n");
        mode_line("bs_count=[%d]\n", ctx->bcount_rec->bs_count);
        mode_line("use_thread_pool=[%d]\n", ctx->bcount_rec->param.thread);
        break;
    case DD_MODE_DIFF_HASH:
    case DD_MODE_SYNC: {
        const dd_diff_rec* d = ctx->diff_rec;
        const char* names = d->hash_auto ? "auto" : file_hash_flag_str(d->in_param.hash_flag);
        mode_line("diff_mode=[%s]\n", names ? names : "");
        mode_line("max_diff=[%d]\n", d->max_count);
        mode_line("bs_count=[%d]\n", d->bs_count);
        mode_line("use_thread_pool=[%d]\n", d->in_param.thread);
        break;
    }
    case DD_MODE_DIFF_BIN:
        mode_line("%s", "diff_mode=[bin]\n");
        mode_line("max_diff=[%d]\n", ctx->diff_rec->max_count);
        break;
    default: break;
    }
}

}  // namespace

int dd_global_init() {
    if (!g_global_done.exchange(true)) bd_init2();
    return 0;
}

int dd_global_exit() {
    bd_exit2();
    return 0;
}

int dd_env_init() { return dd_global_init(); }

dd_ctx* dd_open() {
    void* mem = pl_zalloc(sizeof(dd_ctx));
    if (!mem) return nullptr;
    auto* ctx = new (mem) dd_ctx();
    ctx->refs.store(1, std::memory_order_relaxed);
    // Counted: a device, a job or a thread left behind may hold it past
    // the context.
    ctx->stop = stop_flag_new(nullptr);
    if (!ctx->stop) {
        ctx->~dd_ctx();
        pl_free(ctx);
        return nullptr;
    }
    return ctx;
}

void dd_url_add_proxy(const char* name, const dd_opts* opts, char* out) {
    if (str_safecopy(out, DD_URL_SIZE, name) != 0) return;
    if (url_scheme_type(out) == 1) return;
    if (opts->proxy && *opts->proxy) {
        url_set_query_str(out, "proxy", opts->proxy);
    } else if (opts->proxy_url && *opts->proxy_url) {
        url_set_query_base64url(out, "proxy_url", opts->proxy_url);
    }
}

int dd_work(dd_ctx* ctx, const dd_opts* o) {
    // The operands refuse such sizes; a caller that fills the record itself
    // meets the same range.
    if (o->ibs < 1) {
        LOG2(LOG2_ERR, "dd_a", "ibs=%d error range: [1-%d]\n", static_cast<int>(o->ibs), INT32_MAX);
        return 1;
    }
    if (o->obs < 1) {
        LOG2(LOG2_ERR, "dd_a", "obs=%d error range: [1-%d]\n", static_cast<int>(o->obs), INT32_MAX);
        return 1;
    }
    const char* in = o->in_name ? o->in_name : "/dev/stdin";
    const char* out = o->out_name ? o->out_name : "/dev/stdout";
    dd_url_add_proxy(in, o, ctx->in_url);
    dd_url_add_proxy(out, o, ctx->out_url);
    for (const auto& [key, given] : {std::pair{"if", o->in_name}, std::pair{"of", o->out_name}}) {
        if (given && !*given) {
            LOG2(LOG2_ERR, "dd_a", "%s= error: no file named (leave %s= out for standard %s)\n", key, key,
                 key[0] == 'i' ? "input" : "output");
            return 1;
        }
    }
    if (!ctx->in_url[0] || !ctx->out_url[0]) {
        LOG2(LOG2_ERR, "dd_a", "device name too long\n");
        return 1;
    }
    url_mask_password(ctx->out_url, ctx->out_shown, sizeof ctx->out_shown);
    ctx->in_scheme = static_cast<uint32_t>(url_scheme_type(ctx->in_url));
    ctx->out_scheme = static_cast<uint32_t>(url_scheme_type(ctx->out_url));

    // A compare by digests as asked is one as run.
    ctx->mode = o->mode == DD_MODE_DIFF ? DD_MODE_DIFF_HASH : o->mode;
    ctx->flags = o->flags;
    ctx->count = (o->flags & DD_F_COUNT) ? static_cast<int64_t>(o->count) : static_cast<int64_t>(DD_ALL);
    ctx->seek = o->seek;
    ctx->skip = o->skip;
    ctx->retry_mode = o->retry_mode;
    ctx->disable_os_hibernate = o->disable_os_hibernate;
    ctx->disable_pack_transport = o->disable_pack_transport;
    ctx->cool_down_work = o->cool_down_work;
    ctx->cool_down_rest = o->cool_down_rest;
    ctx->start_ms = os_mono_ms();
    ctx->ibs = o->ibs;
    ctx->obs = o->obs;
    if (ctx->flags & DD_F_OFF_BLOCKS) ctx->flags &= ~(DD_F_SKIP_BYTES | DD_F_SEEK_BYTES);
    ctx->need_in = ctx->need_out = 1;
    if (ctx->mode == DD_MODE_CLEAR) {
        ctx->clear_rec = static_cast<dd_clear_rec*>(pl_zalloc(sizeof(dd_clear_rec)));
        if (!ctx->clear_rec) {
            LOG2(LOG2_ERR, "dd_a", "malloc [%u] fail\n", static_cast<unsigned>(sizeof(dd_clear_rec)));
            return 1;
        }
        ctx->clear_rec->value = o->clear_mode;
        ctx->clear_rec->unit = static_cast<uint64_t>(o->ibs);
        ctx->clear_rec->bs_count = o->bs_count > 0 ? o->bs_count : 1;
        int64_t step;
        if (__builtin_mul_overflow(static_cast<int64_t>(o->ibs), static_cast<int64_t>(ctx->clear_rec->bs_count), &step) ||
            step > INT32_MAX) {
            char buf[32];
            LOG2(LOG2_ERR, "dd_a", "%s bs_count=%d error range: a wipe step of %lld bytes, not in [1-%d]\n",
                 block_named(o, buf, sizeof buf), static_cast<int>(ctx->clear_rec->bs_count),
                 static_cast<long long>(step), INT32_MAX);
            return 1;
        }
        ctx->ibs = ctx->obs = step;
        ctx->need_in = 0;
    }
    if (dd_modes_setup(ctx, o) != 0) {
        LOG2(LOG2_ERR, "dd_a", "%s: set-up failed\n", mode_name(ctx->mode));
        return 1;
    }
    // The hash and byte-count modes read the input alone, and the wipe
    // writes the output alone: the offset of the side a mode does not have
    // (seek=, or skip=, and their half of offset=) is not used, as its name
    // (of=, if=) and flags are not.
    if (!ctx->need_out) ctx->seek = 0;
    if (!ctx->need_in) ctx->skip = 0;
    // A resume goes on with a copy behind what its output holds: the other
    // modes read or write their whole range, and would take the output's
    // length for offsets into it (a compare would move, a wipe would seek an
    // input it does not have).
    if (ctx->mode != DD_MODE_COPY) ctx->flags &= ~DD_F_RESUME;

    if (ctx->flags & DD_F_BAD_READ) {
        ctx->bad_retry_count = o->bad_retry_count ? o->bad_retry_count : 1;
        ctx->bad_skip_sectors = o->bad_skip_sectors ? o->bad_skip_sectors : 128;
        memcpy(ctx->bad_fill_str, o->bad_fill_str, sizeof ctx->bad_fill_str);
        LOG2(LOG2_VERB, "dd_a", "ctx->bad_skip_sectors=%d ctx->bad_fill_str=[%s]\n", ctx->bad_skip_sectors,
             ctx->bad_fill_str);
    }

    // retry_open=0 allows no re-open, retry_timeout_minutes=0 no time to
    // retry in: either way the first failure ends the run (mode 0).
    if ((ctx->retry_mode == 2 && o->retry_open == 0) || (ctx->retry_mode == 1 && o->retry_timeout_minutes == 0))
        ctx->retry_mode = 0;
    if (ctx->retry_mode == 2) {
        ctx->retry_open = o->retry_open;
        ctx->retry_delay = o->retry_delay_seconds ? o->retry_delay_seconds : 1;
    } else if (ctx->retry_mode == 1) {
        uint64_t minutes = o->retry_timeout_minutes;
        ctx->retry_timeout_ms = static_cast<int64_t>(minutes * 60000);
        uint64_t delay = o->retry_delay_seconds ? o->retry_delay_seconds : 5;
        ctx->retry_delay = static_cast<uint32_t>(delay < minutes * 60 ? delay : minutes * 60);
    }

    // The byte compare's buffers come with its record.
    if (ctx->mode == DD_MODE_COPY) {
        ctx->ibuf = static_cast<uint8_t*>(pl_big_alloc(static_cast<size_t>(ctx->ibs)));
        if (!ctx->ibuf) {
            LOG2(LOG2_ERR, "dd_a", "malloc [%u] fail\n", static_cast<unsigned>(ctx->ibs));
            return 1;
        }
        ctx->ibuf_size = static_cast<uint64_t>(ctx->ibs);
    }
    ctx->obuf = ctx->ibuf;
    // Swapped bytes go through the output buffer: an odd byte moves into the next block.
    if (ctx->mode == DD_MODE_COPY && (ctx->ibs != ctx->obs || (ctx->flags & DD_F_SWAB))) {
        ctx->flags |= DD_F_OBUF;
        ctx->obuf = static_cast<uint8_t*>(pl_big_alloc(static_cast<size_t>(ctx->obs)));
        if (!ctx->obuf) {
            LOG2(LOG2_ERR, "dd_a", "malloc [%u] fail\n", static_cast<unsigned>(ctx->obs));
            return 1;
        }
    }
    warn_large_steps(ctx, o);

    bool failed = false;
    // Only a copy has written data to digest.
    if (ctx->mode != DD_MODE_COPY) ctx->flags &= ~(DD_F_ST_MD5 | DD_F_ST_SHA1);
    ctx->wdigest = dd_digest_start(ctx->flags & DD_F_ST_MD5, ctx->flags & DD_F_ST_SHA1, &failed);
    if (failed) {
        LOG2(LOG2_ERR, "dd_a", "malloc [%u] fail\n", 0u);
        return 1;
    }
    dd_crypt_init(&ctx->crypt);

    // The worker holds the context while it runs.
    ctx->refs.fetch_add(1, std::memory_order_relaxed);
    ctx->worker = os_thread_init2("dd_work", &dd_work_thread, ctx, 0, o->thread_attr);
    if (!ctx->worker) {
        ctx->refs.fetch_sub(1, std::memory_order_relaxed);
        LOG2(LOG2_ERR | LOG2_ERRNO, "dd_a", "os_thread_init error: ");
        return 1;
    }
    return 0;
}

int32_t dd_work_thread(void* arg) {
    auto* ctx = static_cast<dd_ctx*>(arg);
    // Keep the machine awake for the run; on this platform the hooks have
    // nothing to do, but they are the place for it.
    if (ctx->disable_os_hibernate) LOG2(LOG2_DBG, "dd_a", "os_hibernate_disable ret=%d\n", os_hibernate_disable());
    ctx->running = 1;
    int r;
    while (true) {
        r = dd_init_in_out3(ctx);
        if (r == 0) {
            LOG2(LOG2_DBG, "dd_a", "cool_down=[%d-%d]\n", static_cast<int>(ctx->cool_down_work / 60000),
                 static_cast<int>(ctx->cool_down_rest / 60000));
            LOG2(LOG2_DBG, "dd_a", "ctx->ibs:%u ctx->obs:%u\n", static_cast<unsigned>(ctx->ibs),
                 static_cast<unsigned>(ctx->obs));
            LOG2(LOG2_DBG, "dd_a", "ctx->count: %lli\n", static_cast<long long>(ctx->count));
            log_mode_lines(ctx);
            LOG2(LOG2_VERB, "dd_a", "start...\n");
            ctx->summary_ready.store(true, std::memory_order_release);
            ctx->cool_start_ms = os_mono_ms();
            r = dd_work_imp(ctx);
        }
        LOG2(LOG2_DBG, "dd_a", "ret=%d\n", r);
        r = dd_sync_output(ctx, r);
        // An output that could not write what it keeps for its close (an
        // image's tables and header) has not been written.
        if (dd_close_devices(ctx, r) != 0 && r == 0) r = DD_FATAL;
        // A stop that came before the closes were done stops the run, however
        // far it got: a close it cut short may not have finished.
        if (r == 0 && dd_stopped(ctx)) r = DD_STOPPED;
        if (!dd_retry_decide(ctx, r)) break;
    }
    // Retries that did not mend a failure of the input end as a failed
    // read, whether their last try failed at the read or at the re-open: the
    // same failure ends with one status however far the last try got.
    if (r == DD_ERR_OPEN && ctx->in_reopen_failed) r = DD_ERR_READ;
    bool whole = r == 0;
    // A compare that ran to its end answers with its verdict.
    if (whole && (ctx->mode == DD_MODE_DIFF_HASH || ctx->mode == DD_MODE_DIFF_BIN)) r = dd_diff_print(ctx, false);
    // A sync that could not read some of the input has not made the output
    // the input: it ends as a failed read.
    if (whole && ctx->mode == DD_MODE_SYNC && ctx->unread_in > 0) r = dd_unread_result(ctx);
    // A hash run whose digests cannot all be had has not succeeded.
    if (r == 0 && ctx->hash_rec && (ctx->hash_rec->fetched & ctx->hash_rec->param.hash_flag) != ctx->hash_rec->param.hash_flag) {
        LOG2(LOG2_ERR, "dd_a", "hash_mode: not every digest could be fetched\n");
        r = DD_FATAL;
    }
    ctx->running = 0;
    // A stop ends the run as stopped wherever it was noticed, except in a
    // rest of the duty cycle, which ends it with the rest's own status.
    if (dd_stopped(ctx) && r < 0 && r != DD_DIFF && r != DD_DIFF_LEN && !ctx->rest_stopped) r = DD_STOPPED;
    if (ctx->diff_rec && !whole && r != DD_DIFF && r != DD_DIFF_LEN) ctx->diff_rec->incomplete = 1;
    if (!(ctx->flags & DD_F_ST_NONE) && !ctx->summary_given.exchange(true)) dd_print_stat(ctx, r);
    release(ctx, false);
    if (ctx->disable_os_hibernate) LOG2(LOG2_DBG, "dd_a", "os_hibernate_restore ret=%d\n", os_hibernate_restore());
    LOG2(LOG2_DBG, "dd_a", "ret=%d <==\n", r);
    // The last thing: a worker left behind frees the context here.
    ctx_release(ctx);
    return r;
}

int dd_wait_stop(dd_ctx* ctx) {
    if (!ctx->worker) {
        LOG2(LOG2_DBG, "dd_a", "os_thread_wait ret=%d\n", -1);
        return 0;
    }
    // Without limit while the run goes on; a stop request starts the bound.
    int32_t result = 0;
    os_end_on_stop group{
        .stop = ctx->stop, .ms = OS_END_WORK_MS, .inside = &ctx->in_step, .leave_ms = OS_END_CALL_MS};
    const bool left = os_thread_end_on_stop(ctx->worker, group, &result);
    ctx->worker = nullptr;
    if (left) {
        if (group.left_inside)
            LOG2(LOG2_ERR, "dd_a", "the worker is still in %s %u ms after the stop request: it is left behind\n",
                 group.left_inside == DD_STEP_OPEN ? "the open of the input" : "a read", OS_END_CALL_MS);
        else
            LOG2(LOG2_ERR, "dd_a", "the worker did not end within %u ms of the stop request: it is left behind\n",
                 OS_END_WORK_MS);
        ctx->abandoned = 1;
        // Left in a step, its counters and texts are read as a summary
        // beside the run reads them.
        if (group.left_inside && !(ctx->flags & DD_F_ST_NONE) && ctx->summary_ready.load(std::memory_order_acquire) &&
            !ctx->summary_given.exchange(true))
            dd_print_stat_left(ctx);
        return -DD_STOPPED;
    }
    LOG2(LOG2_DBG, "dd_a", "os_thread_wait retval=%d\n", result);
    return -result;
}

int dd_stop(dd_ctx* ctx) {
    if (ctx) stop_flag_request(ctx->stop);
    return 0;
}

int dd_is_running(const dd_ctx* ctx) { return static_cast<int>(ctx->running.load()); }

int dd_stop_check(const dd_ctx* ctx) { return dd_stopped(ctx) ? DD_STOPPED : 0; }

namespace {

// Closes the devices and frees the buffers; the mode records and the
// digests of the written data too, unless a summary may still read them: at
// the worker's own end SIGUSR1 can come until the command takes its handler
// away.
void release(dd_ctx* ctx, bool records) {
    LOG2(LOG2_VERB, "dd_a", "==>\n");
    dd_close_devices(ctx, 0);
    if (ctx->obuf && ctx->obuf != ctx->ibuf) pl_aligned_free(ctx->obuf);
    pl_aligned_free(ctx->ibuf);
    ctx->ibuf = ctx->obuf = nullptr;
    dd_crypt_free(&ctx->crypt);
    if (records) {
        dd_digest_stop(ctx->wdigest);
        ctx->wdigest = nullptr;
        pl_free(ctx->clear_rec);
        ctx->clear_rec = nullptr;
        dd_modes_free(ctx);
    }
    LOG2(LOG2_VERB, "dd_a", "<==\n");
}

}  // namespace

void dd_close_now(dd_ctx* ctx) { release(ctx, true); }

namespace {

void ctx_release(dd_ctx* ctx) {
    if (ctx->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    dd_close_now(ctx);
    // A job thread left behind holds its device and the stop request, not
    // the context.
    stop_flag_release(ctx->stop);
    ctx->~dd_ctx();
    pl_free(ctx);
}

}  // namespace

int dd_close(dd_ctx* ctx) {
    if (!ctx) return 0;
    LOG2(LOG2_VERB, "dd_a", "==>\n");
    dd_stop(ctx);
    if (!dd_abandoned(ctx) && ctx->worker) {
        LOG2(LOG2_VERB, "dd_a", "for_wait==>\n");
        // The worker was asked to stop: it gets a bounded time, never a kill.
        const bool left = os_thread_end(ctx->worker, os_end_within(OS_END_WORK_MS));
        ctx->worker = nullptr;
        if (left) ctx->abandoned = 1;
    }
    if (dd_abandoned(ctx)) {
        // The worker still runs and uses the context: it frees it when it ends.
        LOG2(LOG2_ERR, "dd_a", "the worker is left behind: its context stays in memory\n");
        ctx_release(ctx);
        return -1;
    }
    ctx_release(ctx);
    LOG2(LOG2_VERB, "dd_a", "<==\n");
    return 0;
}
