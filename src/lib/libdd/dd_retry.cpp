// The retry decision after a failed pass, and the helpers of both sides.
#include "libdd/dd.h"
#include "libdd/dd_priv.h"
#include "libpal/network/url.h"
#include "libpal/string/str_safe.h"
#include "liblog/log2.h"

int dd_close_devices(dd_ctx* ctx, int pass) {
    char name[DD_URL_SIZE];
    int r = 0;
    // The jobs of both sides end within one bound: after a stop, two reads
    // that do not come back (a compare of two stalled sides) hold the run
    // back about a second together, not a second each.
    const os_end_bound bound = os_end_within(OS_END_CALL_MS);
    for (bd_dev* d : {ctx->in_dev, ctx->out_dev})
        if (d) bd_end_jobs(d, bound);
    for (bd_dev** d : {&ctx->in_dev, &ctx->out_dev}) {
        if (!*d) continue;
        dd_side_name(ctx, *d, name, sizeof name);
        // A job thread left behind holds its device (and the stop request
        // the device holds): nothing of the context stays for it.
        char why[VERR_MSG_SIZE] = "";
        if (bd_close_errtext(*d, why) != 0) {
            // After a failed pass its own line told what went wrong; the
            // close then mostly meets the same failure again.
            LOG2(pass == 0 ? LOG2_ERR : LOG2_DBG, "dd_a", "close file %s error: %s\n", name, why);
            r = DD_FATAL;
        }
        *d = nullptr;
    }
    return r;
}

const char* dd_side_name(const dd_ctx* ctx, const bd_dev* dev, char* buf, size_t size) {
    if (dev == ctx->out_dev && ctx->out_shown[0]) str_safecopy_trunc(buf, size, ctx->out_shown);
    else url_mask_password(dev == ctx->out_dev ? ctx->out_url : ctx->in_url, buf, size);
    return buf;
}

int dd_side_fatal(const dd_ctx* ctx, const bd_dev* dev) {
    uint32_t scheme = dev == ctx->out_dev ? ctx->out_scheme : ctx->in_scheme;
    return scheme == 1 ? DD_FATAL : DD_ERR_READ;
}

uint32_t dd_side_sector_size(const dd_ctx* ctx, const bd_dev* dev) {
    uint32_t ss = dev == ctx->out_dev ? ctx->out_sector_size : ctx->in_sector_size;
    return ss ? ss : 512;
}

// What a failed pass that is retried met, in words.
static const char* retry_reason(int r) {
    switch (r) {
    case DD_ERR_OPEN: return "an open failed";
    case DD_ERR_READ: return "a read failed";
    case DD_ERR_WRITE: return "a write failed";
    case DD_NO_DATA: return "the input ended early";
    default: return "the pass failed";
    }
}

int dd_retry_decide(dd_ctx* ctx, int r) {
    if (dd_stopped(ctx)) return 0;
    // A run whose devices never opened has nothing to go back to. One that
    // opened and failed in its first block is retried as in any other: a
    // failure there is no less passing than one a block later.
    // A resume that finds nothing left to copy before it moved a byte (the
    // output holds the whole copy) is over; an input that ends early in
    // any other run may be a source that went away, and is retried.
    const bool resume_whole = r == DD_NO_DATA && ctx->mode == DD_MODE_COPY && (ctx->flags & DD_F_RESUME) &&
                              ctx->total_bytes == 0;
    if ((ctx->total_bytes == 0 && !ctx->opened) || r == DD_DONE || r == DD_FATAL || r == DD_DIFF || resume_whole) {
        LOG2(LOG2_DBG, "dd_a", "dd_work_imp ret=%d break\n", r);
        return 0;
    }
    if (ctx->flags & DD_F_NOERROR) return 0;
    uint32_t c = ctx->retry_fails++;
    if (ctx->retry_mode == 2) {
        if (c > ctx->retry_open) return 0;
    } else if (ctx->retry_mode == 1) {
        uint64_t now = os_mono_ms();
        if (c == 0) ctx->retry_deadline_ms = now + static_cast<uint64_t>(ctx->retry_timeout_ms);
        if (now > ctx->retry_deadline_ms) return 0;
    } else {
        return 0;
    }
    // Said at the default level: the failure's own line tells what went
    // wrong where; this one that the run is not over and where it resumes.
    const char* what = retry_reason(r);
    const auto in_at = static_cast<unsigned long long>(ctx->i_offset);
    const auto out_at = static_cast<unsigned long long>(ctx->o_offset);
    if (ctx->mode == DD_MODE_CLEAR)
        LOG2(LOG2_WARN, "dd_a", "%s (ret=%d): re-opening the output in %u s, the wipe goes on at output offset %llu\n",
             what, r, ctx->retry_delay, out_at);
    else if (ctx->need_out)
        LOG2(LOG2_WARN, "dd_a",
             "%s (ret=%d): re-opening both sides in %u s, %s goes on at input offset %llu, output offset %llu\n", what, r,
             ctx->retry_delay, ctx->mode == DD_MODE_COPY ? "the copy" : "the run", in_at, out_at);
    else
        LOG2(LOG2_WARN, "dd_a", "%s (ret=%d): re-opening the input in %u s, the run goes on at input offset %llu\n",
             what, r, ctx->retry_delay, in_at);
    // A stop ends the wait at once; the pass then re-opens and sees it.
    for (uint32_t s = 0; s < ctx->retry_delay; ++s)
        if (stop_flag_sleep(ctx->stop, 1000)) break;
    return 1;
}
