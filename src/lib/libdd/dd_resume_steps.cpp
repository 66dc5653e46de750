// The steps of a copy resumed into a ".kxz" image. The image takes whole
// blocks of its own length only, at its end (a shorter one ends the image
// for good), so a resume with another block size would make the image final
// at its first write and fail at its second. Where nothing depends on the
// length of the steps the resumed copy takes the image's blocks as its
// steps; otherwise it is refused before anything is written.
#include <algorithm>

#include "libdd/dd.h"
#include "libdd/dd_priv.h"
#include "libpal/memory/pl_mem.h"
#include "liblog/log2.h"

namespace {

// Why the copy cannot take steps of `block` bytes, or none when it can.
const char* steps_fixed(const dd_ctx* ctx, uint64_t block) {
    if (ctx->flags & DD_F_SYNC) return "conv=sync pads each block to its length";
    if (ctx->crypt.cipher) return "the cipher enciphers each block on its own";
    if ((ctx->flags & DD_F_SWAB) && (block & 1)) return "conv=swab needs blocks of an even length";
    if ((ctx->flags & DD_F_BAD_READ) && block % ctx->in_sector_size != 0)
        return "conv=bad_read needs blocks of whole input sectors";
    if (block > static_cast<uint64_t>(INT32_MAX) / 2) return "the blocks are too long to copy";
    if (ctx->flags & DD_F_COUNT) {
        uint64_t bytes;
        if (__builtin_mul_overflow(static_cast<uint64_t>(ctx->count), static_cast<uint64_t>(ctx->ibs), &bytes) ||
            bytes % block != 0)
            return "count= blocks of this bs do not end at a block of the image";
    }
    return nullptr;
}

// Buffers for steps of `block` bytes: the read buffer, and the output
// buffer only where swab still needs it. false when memory runs out (the
// old buffers stay).
bool step_buffers(dd_ctx* ctx, uint64_t block) {
    const bool obuf = (ctx->flags & DD_F_SWAB) != 0;
    auto* in = static_cast<uint8_t*>(pl_big_alloc(static_cast<size_t>(block)));
    auto* out = obuf ? static_cast<uint8_t*>(pl_big_alloc(static_cast<size_t>(block))) : in;
    if (!in || !out) {
        pl_aligned_free(in);
        if (out != in) pl_aligned_free(out);
        return false;
    }
    if (ctx->obuf != ctx->ibuf) pl_aligned_free(ctx->obuf);
    pl_aligned_free(ctx->ibuf);
    ctx->ibuf = in;
    ctx->obuf = out;
    ctx->ibuf_size = block;
    if (obuf) ctx->flags |= DD_F_OBUF;
    else ctx->flags &= ~DD_F_OBUF;
    ctx->obuf_fill = 0;
    ctx->step_taken = 0;
    return true;
}

}  // namespace

int dd_resume_image_steps(dd_ctx* ctx) {
    if (ctx->mode != DD_MODE_COPY || bd_drv_type(ctx->out_dev) != BD_DRV_KXZ) return 0;
    bd_pack_param p{};
    if (bd_get_pack_param(ctx->out_dev, &p) != 0 || p.new_image || p.block_len == 0) return 0;
    const uint64_t block = p.block_len;
    if (block == static_cast<uint64_t>(ctx->obs)) return 0;
    char name[DD_URL_SIZE];
    dd_side_name(ctx, ctx->out_dev, name, sizeof name);
    if (const char* why = steps_fixed(ctx, block)) {
        LOG2(LOG2_ERR, "dd_a",
             "file [%s] error: the image takes blocks of %llu bytes only, and this copy cannot go on in steps of "
             "that length (%s): it is left as it was\n",
             name, static_cast<unsigned long long>(block), why);
        return DD_FATAL;
    }
    if (!step_buffers(ctx, block)) {
        LOG2(LOG2_ERR, "dd_a", "malloc [%llu] fail\n", static_cast<unsigned long long>(block));
        return DD_FATAL;
    }
    // Said at the default level: the steps decide what a failing read loses.
    LOG2(LOG2_WARN, "dd_a", "[%s] takes blocks of %llu bytes: the copy goes on in steps of that length, not of %lld\n",
         name, static_cast<unsigned long long>(block), static_cast<long long>(ctx->obs));
    if (ctx->flags & DD_F_COUNT)
        ctx->count = static_cast<int64_t>(static_cast<uint64_t>(ctx->count) * static_cast<uint64_t>(ctx->ibs) / block);
    ctx->ibs = ctx->obs = static_cast<int64_t>(block);
    if (ctx->flags & DD_F_BAD_READ) {
        const uint64_t chunk = static_cast<uint64_t>(ctx->bad_skip_sectors) * ctx->in_sector_size;
        ctx->bad_chunk = static_cast<uint32_t>(std::clamp<uint64_t>(chunk, ctx->in_sector_size, block));
    }
    return 0;
}
