// The records of the hash, byte-count, compare and sync modes: set-up, the
// devices' jobs at every open, the final digests and the byte table.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "libdd/dd.h"
#include "libdd/dd_priv.h"
#include "libpal/basic/thread_pool.h"
#include "libjob/file_bcount.h"
#include "libjob/file_hash.h"
#include "libpal/memory/mem_diff.h"
#include "libpal/memory/pl_mem.h"
#include "libpal/os/os_console.h"
#include "liblog/log2.h"

namespace {

// Fetch order and print order of the digests, with their printed names.
constexpr uint32_t k_fetch_order[] = {HASH_MD5,  HASH_SHA1,  HASH_SHA256,  HASH_SHA512,  HASH_SM3,  HASH_XXH3,
                                      HASH_PMD5, HASH_PSHA1, HASH_PSHA256, HASH_PSHA512, HASH_PSM3, HASH_PXXH3};
// Pairs one hash bit with the name printed before its hex digest.
struct printed {
    uint32_t bit;
    const char* name;
};
// Each algorithm is listed next to its P variant, an order unlike k_fetch_order, so the printed
// lines group MD5 with PMD5, XXH3 with PXXH3, and so on.
constexpr printed k_print_order[] = {
    {HASH_MD5, "MD5"},       {HASH_PMD5, "PMD5"},       {HASH_XXH3, "XXH3"}, {HASH_PXXH3, "PXXH3"},
    {HASH_SHA1, "SHA1"},     {HASH_PSHA1, "PSHA1"},     {HASH_SHA256, "SHA256"}, {HASH_PSHA256, "PSHA256"},
    {HASH_SM3, "SM3"},       {HASH_PSM3, "PSM3"},       {HASH_SHA512, "SHA512"}, {HASH_PSHA512, "PSHA512"},
};

// Gives the index of the lowest set bit, which is the slot in h->digest where that algorithm's
// digest is stored; callers pass only the table constants, since __builtin_ctz of zero is
// undefined.
int bit_index(uint32_t bit) { return __builtin_ctz(bit); }

// Sets both ibs and obs of the context to unit times count, the size of one step; for example
// ibs=65536 with bs_count=4 gives 262144. A product that overflows int64_t, or is zero or
// negative, is logged and leaves the context's sizes unchanged.
bool step_of(dd_ctx* ctx, int64_t unit, int32_t count, const char* what) {
    int64_t step;
    if (__builtin_mul_overflow(unit, static_cast<int64_t>(count), &step) || step <= 0) {
        LOG2(LOG2_ERR, "dd_a", "%s: ibs=%lli x bs_count=%d is out of range\n", what, static_cast<long long>(unit), count);
        return false;
    }
    ctx->ibs = ctx->obs = step;
    return true;
}

// Logs the failed call with the device's side name and its error text, then returns DD_FATAL so
// that callers can return its result as it is.
int job_failed(dd_ctx* ctx, bd_dev* dev, const char* call) {
    char name[DD_URL_SIZE];
    LOG2(LOG2_ERR, "dd_a", "%s [%s] error: %s\n", call, dd_side_name(ctx, dev, name, sizeof name), bd_errmsg(dev));
    return DD_FATAL;
}

}  // namespace

// Builds the record of the current mode with pl_zalloc and placement new, so dd_modes_free must
// run its destructor and pl_free. Returns 1 on any failure and 0 otherwise; copy, clear and
// DD_MODE_DIFF need no record. After a failure, whatever was already allocated stays on the
// context for dd_modes_free.
int dd_modes_setup(dd_ctx* ctx, const dd_opts* o) {
    // A thread value of 0 asks for a single task; 1 allows the job to use threads.
    uint8_t threads = (o->flags & DD_F_CAL_ONE_TASK) ? 0 : 1;
    uint8_t local = (o->flags & DD_F_CAL_FORCE_LOCAL) ? 1 : 0;
    // A bs_count of zero or less counts as one block per step.
    int32_t bs_count = o->bs_count > 0 ? o->bs_count : 1;
    switch (ctx->mode) {
    case DD_MODE_HASH: {
        void* mem = pl_zalloc(sizeof(dd_hash_rec));
        if (!mem) return 1;
        ctx->hash_rec = new (mem) dd_hash_rec();
        ctx->hash_rec->param.hash_flag = o->hash_mode;
        ctx->hash_rec->param.bs = static_cast<uint64_t>(o->ibs);
        ctx->hash_rec->param.thread = threads;
        ctx->hash_rec->param.force_local = local;
        ctx->hash_rec->bs_count = bs_count;
        // Hash and byte-count modes only read the input, so no output is opened.
        ctx->need_out = 0;
        return step_of(ctx, o->ibs, bs_count, "hash_mode") ? 0 : 1;
    }
    case DD_MODE_BCOUNT: {
        void* mem = pl_zalloc(sizeof(dd_bcount_rec));
        if (!mem) return 1;
        ctx->bcount_rec = new (mem) dd_bcount_rec();
        ctx->bcount_rec->param.word = o->bcount_mode;
        ctx->bcount_rec->param.bs = static_cast<uint64_t>(o->ibs);
        ctx->bcount_rec->param.thread = threads;
        ctx->bcount_rec->param.force_local = local;
        ctx->bcount_rec->bs_count = bs_count;
        ctx->need_out = 0;
        return step_of(ctx, o->ibs, bs_count, "bcount_mode") ? 0 : 1;
    }
    case DD_MODE_DIFF_HASH:
    case DD_MODE_DIFF_BIN:
    case DD_MODE_SYNC: {
        void* mem = pl_zalloc(sizeof(dd_diff_rec));
        if (!mem) return 1;
        dd_diff_rec* d = new (mem) dd_diff_rec();
        ctx->diff_rec = d;
        // A diff_mode of 0 falls back to the byte recorder.
        d->flags = o->diff_mode ? o->diff_mode : MDIFF_BYTE_MODE;
        d->max_count = o->diff_max_count;
        d->bs_count = bs_count;
        d->sub_bs = static_cast<uint64_t>(o->ibs);
        // With no hash_mode given, dd_modes_open_both chooses the algorithm from what both devices
        // support.
        d->hash_auto = o->hash_mode == 0;
        d->recorder = mem_diff_create(d->flags, d->max_count);
        if (!d->recorder) return 1;
        // A step of the byte compare, or a sub-block, is read a piece at a time.
        d->buf_size = std::min<uint64_t>(static_cast<uint64_t>(ctx->ibs), k_diff_piece);
        if (ctx->mode == DD_MODE_DIFF_BIN) {
            // The step is the block size itself; the input side reads into ibuf.
            ctx->ibuf = static_cast<uint8_t*>(pl_aligned_alloc(d->buf_size, k_page));
            ctx->ibuf_size = d->buf_size;
            d->out_buf = static_cast<uint8_t*>(pl_aligned_alloc(d->buf_size, k_page));
            if (!ctx->ibuf || !d->out_buf) return 1;
        } else {
            if (!step_of(ctx, o->ibs, bs_count, ctx->mode == DD_MODE_SYNC ? "sync_mode" : "diff_mode")) return 1;
            d->in_buf = static_cast<uint8_t*>(pl_aligned_alloc(d->buf_size, k_page));
            d->out_buf = static_cast<uint8_t*>(pl_aligned_alloc(d->buf_size, k_page));
            // Reserves 256 bytes for each of the bs_count blocks plus 256 more; a bs_count of 4
            // gives 1280 bytes per side.
            d->list_size = static_cast<uint64_t>(bs_count) * 256 + 256;
            d->in_list = static_cast<char*>(pl_malloc(d->list_size));
            d->out_list = static_cast<char*>(pl_malloc(d->list_size));
            if (!d->in_buf || !d->out_buf || !d->in_list || !d->out_list) return 1;
            // Both sides get identical parameters, so their per-block digests are computed alike
            // and can be compared.
            for (bd_hash_param* p : {&d->in_param, &d->out_param}) {
                p->hash_flag = o->hash_mode;
                p->bs = d->sub_bs;
                p->thread = threads;
                p->force_local = local;
            }
        }
        thread_pool_param pp{};
        pp.count = 0;  // one per processor
        pp.name = "dd_thread_pool";
        pp.attr = o->thread_attr;
        ctx->pool = thread_pool_init(&pp);
        if (!ctx->pool) {
            LOG2(LOG2_ERR, "dd_a", "thread_pool_init failed\n");
            return 1;
        }
        return 0;
    }
    default:
        return 0;
    }
}

// Releases the pool and the mode records left by dd_modes_setup, whether or not setup finished,
// and resets each pointer to null.
void dd_modes_free(dd_ctx* ctx) {
    // No task of the compare runs here: each step waits for both of its
    // tasks (the worker stuck in a read is left behind with the context
    // instead), so a worker of the pool left behind by the bounded join is
    // past its task and touches only the pool, which it holds (the pool logs it).
    thread_ctx_exit(ctx->pool);
    ctx->pool = nullptr;
    if (dd_diff_rec* d = ctx->diff_rec) {
        mem_diff_destroy(d->recorder);
        pl_aligned_free(d->in_buf);
        pl_aligned_free(d->out_buf);
        pl_free(d->in_list);
        pl_free(d->out_list);
        // The record was built with placement new, so its destructor runs before the raw memory is
        // freed.
        d->~dd_diff_rec();
        pl_free(d);
        ctx->diff_rec = nullptr;
    }
    pl_free(ctx->hash_rec);
    ctx->hash_rec = nullptr;
    // The byte-count record gets the same explicit destruction before its memory is released.
    if (ctx->bcount_rec) ctx->bcount_rec->~dd_bcount_rec();
    pl_free(ctx->bcount_rec);
    ctx->bcount_rec = nullptr;
}

// Starts the input device's byte-count or hash job for those two modes; any other mode returns 0
// without touching the device.
int dd_modes_open_input(dd_ctx* ctx) {
    if (ctx->mode == DD_MODE_BCOUNT && bd_count_init(ctx->in_dev, &ctx->bcount_rec->param) != 0)
        return job_failed(ctx, ctx->in_dev, "bd_count_init");
    if (ctx->mode == DD_MODE_HASH && bd_hash_init(ctx->in_dev, &ctx->hash_rec->param) != 0)
        return job_failed(ctx, ctx->in_dev, "bd_hash_init");
    return 0;
}

// Runs only for diff_hash and sync; diff_bin compares raw buffers and starts no device job.
int dd_modes_open_both(dd_ctx* ctx) {
    if (ctx->mode != DD_MODE_DIFF_HASH && ctx->mode != DD_MODE_SYNC) return 0;
    dd_diff_rec* d = ctx->diff_rec;
    char name[DD_URL_SIZE];
    // A zero flag means automatic choice: PXXH3 when both devices report it, otherwise MD5. For
    // example, an input reporting MD5 and PXXH3 against an output reporting only MD5 gives MD5.
    // Because the choice is written back to in_param, a later open skips this query and keeps the
    // same algorithm.
    if (d->in_param.hash_flag == 0) {
        uint64_t ia = 0, oa = 0;
        for (auto [dev, mask] : {std::pair{ctx->in_dev, &ia}, std::pair{ctx->out_dev, &oa}}) {
            if (bd_ioctl(dev, BLOCK_GET_HASH_ALGO, mask, sizeof *mask) < 0) {
                LOG2(LOG2_ERR, "dd_a", "bd_ioctl BLOCK_GET_HASH_ALGO [%s] error: %s\n",
                     dd_side_name(ctx, dev, name, sizeof name), bd_errmsg(dev));
                return DD_FATAL;
            }
        }
        if ((ia & HASH_PXXH3) && (oa & HASH_PXXH3)) {
            d->in_param.hash_flag = HASH_PXXH3;
            LOG2(LOG2_DBG, "dd_a", "real_hash_mode=xxh3_128\n");
        } else {
            d->in_param.hash_flag = HASH_MD5;
            LOG2(LOG2_DBG, "dd_a", "real_hash_mode=md5\n");
        }
        // Both sides must use one algorithm, or their digests would never match.
        d->out_param.hash_flag = d->in_param.hash_flag;
    }
    for (auto [dev, p] : {std::pair{ctx->in_dev, &d->in_param}, std::pair{ctx->out_dev, &d->out_param}}) {
        if (bd_hash_init(dev, p) != 0) {
            LOG2(LOG2_ERR, "dd_a", "bd_hash_init [%s] error: %s\n", dd_side_name(ctx, dev, name, sizeof name), bd_errmsg(dev));
            return DD_FATAL;
        }
        // A failure here is only logged; the open still succeeds.
        if (bd_hash_bs_get(dev, nullptr, 0) != 0)
            LOG2(LOG2_ERR, "dd_a", "bd_hash_bs_get [%s] error: %s\n", dd_side_name(ctx, dev, name, sizeof name),
                 bd_errmsg(dev));
    }
    return 0;
}

// Turns the device's last error into a run result: a final read error gives DD_FATAL, end of file
// gives DD_NO_DATA, and anything else gives DD_ERR_READ.
int dd_cal_errno(const dd_ctx*, bd_dev* dev) {
    int32_t code = bd_errno(dev);
    if (verr_read_is_final(code)) return DD_FATAL;
    if (code == VERR_EOF) return DD_NO_DATA;
    return DD_ERR_READ;
}

// Copies each requested digest from the input device into its slot. The fetched bit is set only
// when the fetch succeeds, so dd_hash_print can report the ones that are missing.
void dd_hash_fetch(dd_ctx* ctx) {
    dd_hash_rec* h = ctx->hash_rec;
    if (!h || !ctx->in_dev) return;
    for (uint32_t bit : k_fetch_order) {
        if (!(h->param.hash_flag & bit)) continue;
        size_t len = file_hash_digest_len(bit);
        if (bd_hash_get(ctx->in_dev, bit, h->digest[bit_index(bit)], len) == 0) h->fetched |= bit;
    }
}

// Prints the requested digests in k_print_order and returns 1 if any of them could not be fetched,
// or 0 otherwise.
int dd_hash_print(dd_ctx* ctx) {
    dd_hash_rec* h = ctx->hash_rec;
    if (!h) return 0;
    int missing = 0;
    for (const auto& p : k_print_order) {
        if (!(h->param.hash_flag & p.bit)) continue;
        if (!(h->fetched & p.bit)) {
            // Never print a digest that was not computed.
            LOG2(LOG2_ERR, "dd_a", "%s: the digest could not be fetched\n", p.name);
            missing = 1;
            continue;
        }
        // 129 bytes hold a 64-byte digest as 128 hex digits plus the terminator; each snprintf
        // writes two digits and a NUL, which the next pair overwrites.
        char hex[129];
        size_t len = file_hash_digest_len(p.bit);
        const uint8_t* d = h->digest[bit_index(p.bit)];
        for (size_t i = 0; i < len; ++i) snprintf(hex + 2 * i, 3, "%02x", d[i]);
        os_console_printf(stderr, 2, "%s: %s\n", p.name, hex);
    }
    return missing;
}

void dd_bcount_print(dd_ctx* ctx) {
    dd_bcount_rec* b = ctx->bcount_rec;
    if (!b) return;
    char* table;
    {
        // The table is taken under text_mu, and the print runs after the lock is released.
        std::lock_guard<std::mutex> g(b->text_mu);
        table = file_bcount_ctx_table(b->param.ctx);
    }
    if (!table) return;
    fprintf(stderr, "%s\n", table);
    // The table returned by file_bcount_ctx_table belongs to the caller and is released with
    // pl_free.
    pl_free(table);
}
