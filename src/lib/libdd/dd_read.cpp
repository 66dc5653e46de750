// Reading blocks: failures classified, media errors zero-filled or re-read
// chunk by chunk and sector by sector.
#include <algorithm>
#include <cstring>

#include "libdd/dd.h"
#include "libdd/dd_priv.h"
#include "libjob/file_bcount.h"
#include "libpal/network/url.h"
#include "liblog/log2.h"

namespace {

// Fills an unreadable piece of a sector of ss bytes, which starts `from`
// bytes into the sector, with what the whole sector's fill holds there: the
// 32-byte pattern in each whole 32-byte group of the sector, zero bytes
// behind the last one. A piece cut short by the end of the block or of the
// input ends with the pattern cut at its end.
void fill_pattern(const dd_ctx* ctx, uint8_t* p, int64_t len, uint32_t ss, int64_t from) {
    const int64_t groups = ss / 32 * 32;
    for (int64_t i = 0; i < len; ++i) {
        const int64_t at = from + i;
        p[i] = at < groups ? static_cast<uint8_t>(ctx->bad_fill_str[at % 32]) : 0;
    }
}

// Reads one piece of a sector (the whole sector, or the part of it inside
// the block) at its own offset, with up to bad_retry_count tries; what stays
// unreadable gets the fill pattern. 0, or a worker result.
int read_sector(dd_ctx* ctx, bd_dev* dev, uint8_t* p, int64_t len, uint64_t off, uint32_t ss, dd_holes* holes) {
    for (uint32_t t = 0; t < ctx->bad_retry_count; ++t) {
        int64_t n = bd_pread(dev, p, len, static_cast<int64_t>(off));
        if (n == len) return 0;
        if (n >= 0) {
            // A sector that comes back short holds no trustworthy bytes.
            BD_SET_ERR(dev, VERR_DEV_IO_ERROR, "short sector read: %lld of %lld bytes", static_cast<long long>(n),
                       static_cast<long long>(len));
        }
        LOG2(LOG2_ERR, "dd_a", "read s_offset=%lli bs=%d errno=%d error: %s\n", static_cast<long long>(off / ss),
             static_cast<int>(ss), bd_errno(dev), bd_errmsg(dev));
        if (!bd_media_error(bd_errno(dev))) break;
        if (dd_stopped(ctx)) return DD_STOPPED;
    }
    if (!bd_media_error(bd_errno(dev))) return dd_side_fatal(ctx, dev);
    fill_pattern(ctx, p, len, ss, static_cast<int64_t>((dev->vol.vol_start + off) % ss));
    if (dev == ctx->in_dev) ctx->bad_bytes += static_cast<uint64_t>(len);
    (dev == ctx->in_dev ? ctx->unread_in : ctx->unread_out) += static_cast<uint64_t>(len);
    if (holes) dd_holes_add(holes, off, static_cast<uint64_t>(len));
    return 0;
}

// Where a piece that starts at `at` (an offset of the device) and spans at
// most `most` bytes (one sector or more) ends on the device's sector grid:
// the last sector boundary up to at + most, the sectors counted from the
// start of the whole device (`base` is where the device's window starts on
// it). A piece then never holds part of a sector together with another.
uint64_t grid_end(uint64_t base, uint64_t at, uint64_t most, uint32_t ss) {
    const uint64_t end = base + at + most;
    return end - end % ss - base;
}

// The damaged block at `off`: chunk by chunk, each at its own offset; a chunk
// that fails or comes back short is walked sector by sector. Chunks and
// sectors lie on the device's sector grid (only the first and the last
// piece are cut to the block), so that a readable sector is never read
// together with an unreadable one, whatever the block's offset.
int chunk_walk(dd_ctx* ctx, bd_dev* dev, uint8_t* buf, int64_t len, uint64_t off, dd_holes* holes) {
    const uint32_t ss = dd_side_sector_size(ctx, dev);
    const uint64_t base = dev->vol.vol_start;
    const uint64_t chunk = std::max<uint64_t>(ctx->bad_chunk, ss);
    const uint64_t end = off + static_cast<uint64_t>(len);
    uint64_t at = off;
    while (at < end) {
        const uint64_t chunk_end = std::min(end, grid_end(base, at, chunk, ss));
        const auto want = static_cast<int64_t>(chunk_end - at);
        uint8_t* p = buf + (at - off);
        int64_t n = bd_pread(dev, p, want, static_cast<int64_t>(at));
        if (n < 0 && !bd_media_error(bd_errno(dev))) {
            char name[DD_URL_SIZE];
            LOG2(LOG2_ERR, "dd_a", "read [%s] offset=%lli bs=%d errno=%d error: %s\n", dd_side_name(ctx, dev, name, sizeof name),
                 static_cast<long long>(at), static_cast<int>(want), bd_errno(dev), bd_errmsg(dev));
            return dd_side_fatal(ctx, dev);
        }
        if (n != want) {
            for (uint64_t s = at; s < chunk_end;) {
                const uint64_t s_end = std::min(chunk_end, grid_end(base, s, ss, ss));
                int r = read_sector(ctx, dev, buf + (s - off), static_cast<int64_t>(s_end - s), s, ss, holes);
                if (r != 0) return r;
                if (dd_stopped(ctx)) return DD_STOPPED;
                s = s_end;
            }
        }
        if (dd_stopped(ctx)) return DD_STOPPED;
        at = chunk_end;
        if (!(ctx->flags & DD_F_ST_NONE)) dd_print_progress(ctx, ctx->count, static_cast<int64_t>(off), -1);
    }
    return 0;
}

// The counters a byte-count step left must be a table of 256 counts whose
// sum grew by the bytes the step counted: a table that cannot be read, or
// that counts other bytes than those, would be printed as the input's.
// 0, or DD_FATAL with the reason logged.
int check_counts(dd_ctx* ctx, const char* before, const char* after, int64_t counted) {
    uint64_t had = 0;
    uint64_t has = 0;
    if (before[0] && file_bcount_ctx_total(before, &had) != 0) had = 0;  // a job counts afresh from it
    char name[DD_URL_SIZE];
    if (file_bcount_ctx_total(after, &has) != 0) {
        LOG2(LOG2_ERR, "dd_a", "bd_count_cal [%s] offset=%lld error: the byte counts [%.64s] are not 256 numbers\n",
             dd_side_name(ctx, ctx->in_dev, name, sizeof name), static_cast<long long>(ctx->i_offset), after);
        return DD_FATAL;
    }
    if (counted < 0 || has < had || has - had != static_cast<uint64_t>(counted)) {
        LOG2(LOG2_ERR, "dd_a",
             "bd_count_cal [%s] offset=%lld error: the byte counts add up to %llu bytes, not the %llu bytes counted\n",
             dd_side_name(ctx, ctx->in_dev, name, sizeof name), static_cast<long long>(ctx->i_offset),
             static_cast<unsigned long long>(has), static_cast<unsigned long long>(had + static_cast<uint64_t>(counted)));
        return DD_FATAL;
    }
    return 0;
}

// A hash or byte-count step: the device's job reads and computes the range.
int64_t cal_step(dd_ctx* ctx, int64_t len) {
    bool hash = ctx->mode == DD_MODE_HASH;
    int rc;
    const dd_in_step mark(ctx, true);
    if (hash) {
        rc = bd_hash_cal(ctx->in_dev, static_cast<int64_t>(ctx->i_offset), len, ctx->hash_rec->param.ctx,
                         sizeof ctx->hash_rec->param.ctx);
    } else {
        // The counters text goes into place whole, under the lock a summary
        // reads it with, and only when it holds the counts of the bytes
        // counted so far.
        dd_bcount_rec* b = ctx->bcount_rec;
        char before[sizeof b->param.ctx];
        char text[sizeof b->param.ctx];
        memcpy(before, b->param.ctx, strnlen(b->param.ctx, sizeof before - 1) + 1);
        before[sizeof before - 1] = 0;
        memcpy(text, before, sizeof text);
        rc = bd_count_cal(ctx->in_dev, static_cast<int64_t>(ctx->i_offset), len, text, sizeof text);
        if (rc == 0) {
            if (int bad = check_counts(ctx, before, text, bd_cal_len(ctx->in_dev)); bad != 0) return bad;
            std::lock_guard<std::mutex> g(b->text_mu);
            memcpy(b->param.ctx, text, strnlen(text, sizeof text - 1) + 1);
        }
    }
    if (rc == 0) return bd_cal_len(ctx->in_dev);
    if (dd_stopped(ctx)) return DD_STOPPED;
    // The end of an input of unknown length is the end of the input, as
    // for a copy's read: the loop decides whether the run is complete (no
    // count, or the count reached) or ended before the count. An input of
    // known size that runs out early stays a failure of the job.
    if (bd_errno(ctx->in_dev) == VERR_EOF && ctx->in_size == 0) return 0;
    char name[DD_URL_SIZE];
    LOG2(LOG2_ERR, "dd_a", hash ? "bd_hash_cal [%s] offset=%lld error: %s\n" : "bd_count_cal [%s] offset=%lld error: %s\n",
         dd_side_name(ctx, ctx->in_dev, name, sizeof name),
         static_cast<long long>(dd_cal_fail_offset(ctx->in_dev, ctx->i_offset)), bd_errmsg(ctx->in_dev));
    return dd_cal_errno(ctx, ctx->in_dev);
}

}  // namespace

int64_t dd_cal_fail_offset(const bd_dev* dev, uint64_t step_off) {
    int64_t at = bd_cal_fail_off(dev);
    return at >= 0 ? at : static_cast<int64_t>(step_off);
}

int dd_read_errno(int32_t code) {
    // A damaged image structure reads the same at every try.
    if (code == -258 || code == VERR_FILE_NOT_FOUND || code == VERR_INVALID_FILE_HEAD) return DD_FATAL;
    if (bd_media_error(code)) return 0;
    return DD_ERR_READ;
}

int dd_noerror_errno(uint32_t scheme, int32_t code) {
    // An unreadable sector is final on every side, a remote one too.
    if (bd_media_error(code) || code == VERR_FILE_NOT_FOUND || code == -258 || code == VERR_NOT_IMPLEMENTED ||
        code == VERR_INVALID_FILE_HEAD || scheme == 1)
        return DD_FATAL;
    return DD_ERR_READ;
}

void dd_holes_add(dd_holes* h, uint64_t off, uint64_t len) {
    if (len == 0) return;
    // Neighbours found one after the other make one range.
    if (!h->list.empty() && h->list.back().off + h->list.back().len == off) {
        h->list.back().len += len;
        return;
    }
    h->list.push_back({off, len});
}

int dd_unread_result(const dd_ctx*) {
    // Only a media error leaves bytes unread (any other failure ends the
    // read), and an unreadable sector is one whatever the side's kind.
    return DD_FATAL;
}

static int64_t preadz(dd_ctx* ctx, bd_dev* dev, void* buf, int64_t len, uint64_t off, uint64_t* zlen, dd_holes* holes) {
    char name[DD_URL_SIZE];
    int64_t z = 0;
    const char* call = zlen ? "bd_readz" : "bd_pread";
    // A packed record may be longer than its block: the driver is given the
    // whole buffer, while the step (and any fill after an error) stays `len`.
    int64_t cap = zlen && ctx->pack.on && buf == ctx->ibuf ? std::max<int64_t>(len, static_cast<int64_t>(ctx->ibuf_size)) : len;
    int64_t n = !zlen                                     ? bd_pread(dev, buf, len, static_cast<int64_t>(off))
                : dev == ctx->in_dev && ctx->in_positioned ? bd_preadz(dev, buf, cap, &z, static_cast<int64_t>(off))
                                                           : bd_readz(dev, buf, cap, &z);
    if (zlen) *zlen = static_cast<uint64_t>(z);
    // A side that is positioned and of a known size gives its whole block
    // before its end: a short read there (an image's reader delivers the
    // blocks before one it cannot read, and fails the next read) goes on
    // for the rest, whose failure is the whole block's. A short block is
    // never handed on as if the data ended there (conv=sync would pad it
    // with zero bytes in silence).
    const bd_caps* caps = bd_caps_of(dev);
    const uint64_t known = dev == ctx->in_dev ? ctx->in_size : ctx->out_size;
    if (n > 0 && n < len && z == 0 && caps->positioned && caps->size_known && off + static_cast<uint64_t>(n) < known) {
        while (n < len) {
            const int64_t more =
                bd_pread(dev, static_cast<uint8_t*>(buf) + n, len - n, static_cast<int64_t>(off) + n);
            if (more == 0) break;
            if (more < 0) {
                n = -1;
                break;
            }
            n += more;
        }
    }
    if (n == 0) {
        // The end of a stream, or of a side at or past its known size, is the
        // normal end of the data; nothing where the size says there is more
        // is worth a warning.
        uint64_t size = dev == ctx->in_dev ? ctx->in_size : ctx->out_size;
        bool at_end = size == 0 || off >= size;
        LOG2(at_end ? LOG2_DBG : LOG2_WARN, "dd_a", "%s rlen=%u ret=0 error\n", call, static_cast<unsigned>(len));
        return 0;
    }
    if (n > len) {
        LOG2(LOG2_ERR, "dd_a", "%s req_len=%d ret=%d ret>reqlen\n", call, static_cast<int>(len), static_cast<int>(n));
        return DD_FATAL;
    }
    if (n > 0) return n;

    if (dd_stopped(ctx)) return DD_STOPPED;
    int32_t code = bd_errno(dev);
    LOG2(LOG2_ERR, "dd_a", "read [%s] offset=%lli bs=%d errno=%d error: %s\n", dd_side_name(ctx, dev, name, sizeof name),
         static_cast<long long>(off), static_cast<int>(len), code, bd_errmsg(dev));
    uint32_t scheme = dev == ctx->in_dev ? ctx->in_scheme : ctx->out_scheme;
    if (ctx->flags & DD_F_NOERROR) return dd_noerror_errno(scheme, code);
    int r = dd_read_errno(code);
    if (r != 0) return r;
    const bool zero_fill = !(ctx->flags & DD_F_BAD_READ);
    if (zero_fill) {
        memset(buf, 0, static_cast<size_t>(len));
    } else {
        r = chunk_walk(ctx, dev, static_cast<uint8_t*>(buf), len, off, holes);
        if (r != 0) return r;
    }
    if (zlen && ctx->pack.on) *zlen = 0;
    // A stream that cannot move past the block ends the run: the zero bytes
    // never reach the output, so they are not counted as unread either.
    if (bd_seek(dev, static_cast<int64_t>(off + static_cast<uint64_t>(len))) != 0) {
        LOG2(LOG2_ERR, "dd_a", "lseek [%s] error: %s\n", dd_side_name(ctx, dev, name, sizeof name), bd_errmsg(dev));
        return dd_side_fatal(ctx, dev);
    }
    if (zero_fill) {
        (dev == ctx->in_dev ? ctx->unread_in : ctx->unread_out) += static_cast<uint64_t>(len);
        if (holes) dd_holes_add(holes, off, static_cast<uint64_t>(len));
    }
    return len;
}

int64_t dd_preadz_imp(dd_ctx* ctx, bd_dev* dev, void* buf, int64_t len, uint64_t off, uint64_t* zlen) {
    return preadz(ctx, dev, buf, len, off, zlen, nullptr);
}

int64_t dd_pread(dd_ctx* ctx, bd_dev* dev, void* buf, int64_t len, uint64_t off) {
    return preadz(ctx, dev, buf, len, off, nullptr, nullptr);
}

int64_t dd_pread_holes(dd_ctx* ctx, bd_dev* dev, void* buf, int64_t len, uint64_t off, dd_holes* holes) {
    return preadz(ctx, dev, buf, len, off, nullptr, holes);
}

int64_t dd_read_imp(dd_ctx* ctx, uint64_t* zlen) {
    int64_t len = ctx->ibs;
    if (ctx->in_end) {
        len = std::min<int64_t>(len, static_cast<int64_t>(ctx->in_end > ctx->i_offset ? ctx->in_end - ctx->i_offset : 0));
    } else if (ctx->count != static_cast<int64_t>(DD_ALL) && ctx->in_size != 0) {
        len = std::min<int64_t>(len, static_cast<int64_t>(ctx->in_size > ctx->i_offset ? ctx->in_size - ctx->i_offset : 0));
    }
    // A fixed-size output takes no more than it holds.
    if (ctx->need_out && ctx->out_size_type == BLOCK_SIZE_FIXED && !(ctx->flags & DD_F_OBUF) && ctx->out_size != 0)
        len = std::min<int64_t>(len, static_cast<int64_t>(ctx->out_size > ctx->o_offset ? ctx->out_size - ctx->o_offset : 0));
    if (len <= 0) return 0;
    if (ctx->mode == DD_MODE_HASH || ctx->mode == DD_MODE_BCOUNT) return cal_step(ctx, len);
    if (ctx->in_ended) return 0;
    int64_t n = ctx->ahead ? dd_ahead_take(ctx, len) : 0;
    if (n < 0) return n;
    if (n > 0) {
        if (zlen) *zlen = 0;
    } else {
        n = dd_preadz_imp(ctx, ctx->in_dev, ctx->ibuf, len, ctx->i_offset, zlen);
        // A stream's read waits for the whole block: a short one met the
        // end of its data, unless a stop cut it short.
        if (ctx->in_stream && n >= 0 && n < len && !dd_stopped(ctx)) ctx->in_ended = 1;
    }
    if (n > 0 && ctx->crypt.cipher && dd_crypt_block_at(&ctx->crypt, ctx->ibuf, static_cast<uint64_t>(n), ctx->i_offset) != 0) {
        LOG2(LOG2_ERR, "dd_a", "cipher of %lld bytes at %lli failed\n", static_cast<long long>(n),
             static_cast<long long>(ctx->i_offset));
        return DD_FATAL;
    }
    return n;
}
