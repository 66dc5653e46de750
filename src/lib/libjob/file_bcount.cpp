// Byte-count jobs over ranges of a source.
#include "libjob/file_bcount.h"

#include <cstring>
#include <new>
#include <string_view>

#include "liblog/log2.h"
#include "libpal/basic/pl_assert.h"
#include "libpal/memory/mbuf2.h"
#include "libpal/memory/pl_mem.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_fileutil.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/text_buf.h"

namespace {

// ----------------------------------------------------------- counters text

bool parse_hex64(std::string_view f, uint64_t* out) {
    // Strips blanks and line ends from both sides of the field, so a saved text ending in a
    // newline still parses.
    while (!f.empty() && (f.front() == ' ' || f.front() == '\t' || f.front() == '\r' || f.front() == '\n'))
        f.remove_prefix(1);
    while (!f.empty() && (f.back() == ' ' || f.back() == '\t' || f.back() == '\r' || f.back() == '\n'))
        f.remove_suffix(1);
    // An empty field (as between ",,") fails, and so does one of more than 16 digits, which would
    // not fit in 64 bits.
    if (f.empty() || f.size() > 16) return false;
    uint64_t v = 0;
    for (char c : f) {
        uint32_t d;
        if (c >= '0' && c <= '9')
            d = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<uint32_t>(c - 'A' + 10);
        else
            return false;
        // Each digit shifts the value one nibble up: "1f" gives 0x1, then (0x1 << 4) | 0xf = 0x1f.
        v = (v << 4) | d;
    }
    *out = v;
    return true;
}

// The 256 counters of a counters text: true only for exactly 256 fields of
// hexadecimal digits (out untouched otherwise).
bool parse_counters(const char* text, uint64_t* out) {
    if (!text) return false;
    // Fields are parsed into a local table and copied out only once all 256 are good, so a bad
    // text leaves out as it was.
    uint64_t v[256];
    std::string_view rest(text);
    size_t n = 0;
    for (;;) {
        size_t comma = rest.find(',');
        // The n == 256 test comes before the parse, so a 257th field fails instead of writing past
        // v; with no comma left, substr takes the rest of the text as the last field.
        if (n == 256 || !parse_hex64(rest.substr(0, comma), &v[n])) return false;
        n++;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    // A text of fewer than 256 fields fails here.
    if (n != 256) return false;
    memcpy(out, v, sizeof v);
    return true;
}

// counts[256] = the sum; pct as file_bcount_ctx_percent describes.
void fill_percent(uint64_t* counts, uint64_t total, double* pct) {
    // counts must have room for 257 values and pct for 259: the sum goes in counts[256], and the
    // lowest share, highest share and highest share among values 1 to 255 go in pct[256..258].
    counts[256] = total;
    double lo = 0, hi = 0, hi_nonzero = 0;
    for (int v = 0; v < 256; v++) {
        // A total of 0 has no shares: 0 rather than not-a-number.
        double p = total ? static_cast<double>(counts[v]) / static_cast<double>(total) * 100.0 : 0.0;
        pct[v] = p;
        if (v == 0 || p < lo) lo = p;
        if (v == 0 || p > hi) hi = p;
        // hi_nonzero starts at value 1's share and leaves value 0 out, so a buffer of only zero
        // bytes gives hi 100 and hi_nonzero 0.
        if (v == 1 || (v > 1 && p > hi_nonzero)) hi_nonzero = p;
    }
    pct[256] = lo;
    pct[257] = hi;
    pct[258] = hi_nonzero;
}

// ------------------------------------------------------------- counting

void count_piece(void* owner, uint32_t, const uint8_t* data, uint64_t len, uint64_t, bool) {
    auto* job = static_cast<file_bcount_ctx*>(owner);
    // Counts straight into the job's table, taking no lock, unlike count_batch.
    file_bcount_count(job->counters, data, len);
}

// A pool task: its blocks into a table of its own, then that table into the
// job's counters under the job's lock.
void count_batch(void* owner, const uint8_t* data, uint64_t len, uint32_t) {
    auto* job = static_cast<file_bcount_ctx*>(owner);
    // Counting into a local table first keeps the lock held for just the 256 additions, not for
    // the whole count.
    uint64_t local[256] = {};
    file_bcount_count(local, data, len);
    os_mutex_guard g(job->lock);
    for (int v = 0; v < 256; v++) job->counters[v] += local[v];
}

// The job's last holder has let go.
void free_bcount_owner(void* owner) {
    auto* job = static_cast<file_bcount_ctx*>(owner);
    // The record was built with placement new on pl_zalloc memory, so its destructor is called by
    // hand before pl_free; the lock is freed first.
    os_mutex_free(job->lock);
    job->~file_bcount_ctx();
    pl_free(job);
}

// The callbacks and texts the generic file job uses for this kind of job.
constexpr file_job_ops k_bcount_ops = {
    .piece = count_piece,
    .batch = count_batch,
    .free_owner = free_bcount_owner,
    .thread_name = "bcount_cal",
    .pool_name = "bcount_thread_pool",
    .queue_fail_fmt = "mbuf_init(bs=%lld) failed\n",
    .queue_fail_bs = true,
    .pool_block_fail_text = "alloc_wait_wctx failed\n",
};

}  // namespace

void file_bcount_count(uint64_t* counters, const void* data, uint64_t len) {
    if (!counters || !data) return;
    const auto* p = static_cast<const uint8_t*>(data);
    // Short buffers are counted straight into the 64-bit counters.
    if (len < 1024) {
        for (uint64_t i = 0; i < len; i++) counters[p[i]]++;
        return;
    }
    // Four interleaved tables: neighbouring equal bytes do not wait on each
    // other's increments. 32-bit counts, so at most 4 GiB per table and slab.
    while (len) {
        // Slabs of at most 1 GiB: even a slab of a single byte value puts at most 2^28 counts in
        // each interleaved table, plus a tail of under 32 in t[0], well below 2^32.
        uint64_t n = len < (uint64_t{1} << 30) ? len : (uint64_t{1} << 30);
        uint32_t t[4][256] = {};
        uint64_t i = 0;
        // Steps of 32 bytes, four bytes at a time, one to each table; the bytes left over after
        // the last full step go into t[0].
        for (; i + 32 <= n; i += 32) {
            for (int k = 0; k < 32; k += 4) {
                t[0][p[i + k]]++;
                t[1][p[i + k + 1]]++;
                t[2][p[i + k + 2]]++;
                t[3][p[i + k + 3]]++;
            }
        }
        for (; i < n; i++) t[0][p[i]]++;
        // The first table is widened to 64 bits before the sum, so four counts near their limit
        // cannot wrap.
        for (int v = 0; v < 256; v++) counters[v] += uint64_t{t[0][v]} + t[1][v] + t[2][v] + t[3][v];
        p += n;
        len -= n;
    }
}

file_bcount_ctx* file_bcount_open(const file_bcount_param* p, verr_info* err) {
    if (!p) {
        VERR_SET(err, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        return nullptr;
    }
    // A bs of 0 takes the default; a bs above UINT32_MAX is refused.
    uint64_t bs = p->bs ? p->bs : FILE_BCOUNT_BS;
    if (bs > UINT32_MAX) {
        VERR_SET(err, VERR_INVALID_PARAMETER, "bs=%llu", static_cast<unsigned long long>(bs));
        return nullptr;
    }
    void* mem = pl_zalloc(sizeof(file_bcount_ctx));
    if (!mem) {
        VERR_SET(err, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    auto* job = new (mem) file_bcount_ctx{};
    // Without a caller's err, errors are kept in the job's own record.
    job->verr = err ? err : &job->own_err;
    job->thread = p->thread;
    // The blocks are read directly: no read cache.
    const file_job_param jp{.ops = &k_bcount_ops, .owner = job, .arg = p->arg, .pread = p->pread,
                            .vperror = p->vperror, .verr = job->verr, .bs = bs, .attr = p->attr,
                            .caller_stop = p->stop, .arg_hold = p->hold, .arg_release = p->release};
    if (file_job_init(&job->job, &jp) != 0) {
        // Closing the partly built job frees what file_job_init set up.
        file_bcount_close(job);
        return nullptr;
    }
    if (job->thread) {
        job->lock = os_mutex_new();
        if (!job->lock) {
            VERR_SET(job->verr, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
            file_bcount_close(job);
            return nullptr;
        }
        // The pool starts with the job, so that an open fails without it.
        if (file_job_pool_start(&job->job) != 0) {
            file_bcount_close(job);
            return nullptr;
        }
    }
    // Saved counters let a count resume; a null or empty text starts from zero, and a bad one also
    // leaves zeros, since parse_counters then does not touch the table.
    if (p->ctx && *p->ctx && !parse_counters(p->ctx, job->counters))
        LOG2(LOG2_WARN, "job", "saved counters [%.64s] are not 256 fields: counting from zero\n", p->ctx);
    return job;
}

int file_bcount_close(file_bcount_ctx* job) {
    if (!job) return 0;
    // A thread left behind holds the job: the record is freed when it ends.
    return file_job_close(&job->job);
}

int file_bcount_end(file_bcount_ctx* job, os_end_bound bound) { return job ? file_job_end(&job->job, bound) : 0; }

uint64_t file_bcount_last_len(const file_bcount_ctx* job) { return job ? job->job.last_len : 0; }

int file_bcount_cal(file_bcount_ctx* job, int64_t off, uint64_t len) {
    if (!job) return -1;
    // Reset first, so a call that fails reports a last length of 0.
    job->job.last_len = 0;
    if (file_job_stopped(&job->job)) {
        VERR_SET(job->verr, VERR_CANCELLED, "stopped");
        return -1;
    }
    if (file_job_check_range(&job->job, off, len) != 0) return -1;
    // A zero-length range passes the range check and then does no work.
    if (len == 0) return 0;
    // The first range sets the chunk: its length in whole blocks. A set-up
    // that fails is tried again by the next range.
    if (job->job.chunk == 0 && file_job_setup(&job->job, len, {.threads = job->thread != 0}) != 0) return -1;
    return file_job_run(&job->job, off, len);
}

void file_bcount_stop(file_bcount_ctx* job) {
    if (job) file_job_stop(&job->job);
}

int file_bcount_get_ctx(file_bcount_ctx* job, char* buf, size_t size) {
    if (!job || !buf || size == 0) return -1;
    if (file_job_stopped(&job->job)) {
        buf[0] = '\0';
        return -1;
    }
    uint64_t c[256];
    // The lock exists only for a threaded job; copying under it gives a consistent snapshot while
    // pool tasks are adding.
    if (job->lock) {
        os_mutex_guard g(job->lock);
        memcpy(c, job->counters, sizeof c);
    } else {
        memcpy(c, job->counters, sizeof c);
    }
    size_t len = 0;
    for (int v = 0; v < 256; v++) {
        char field[24];
        // A field has at most 16 hex digits plus a comma, which fits in 24 bytes; the last field
        // has no comma.
        int n = snprintf(field, sizeof field, v < 255 ? "%llx," : "%llx", static_cast<unsigned long long>(c[v]));
        // The >= keeps room for the terminating zero: counters that are all zero need 511
        // characters plus the zero, so size must be at least 512. On overflow buf is left empty.
        if (len + static_cast<size_t>(n) >= size) {
            buf[0] = '\0';
            return -1;
        }
        memcpy(buf + len, field, static_cast<size_t>(n));
        len += static_cast<size_t>(n);
    }
    buf[len] = '\0';
    return 0;
}

char* file_bcount_table(const uint64_t* counters, uint64_t total) {
    if (!counters) return nullptr;
    text_buf* t = text_buf_new();
    if (!t) return nullptr;
    text_buf_printf(t, "Hex\tDec\tChr\tNo\t%%\n");
    for (int v = 0; v < 256; v++) {
        double pct = total ? static_cast<double>(counters[v]) / static_cast<double>(total) * 100.0 : 0.0;
        // Bytes below 32 and above 126 are shown as '.', so the table stays one line per value.
        text_buf_printf(t, "%02X\t%d\t%c\t%llu\t%0.2f%%\n", v, v, v < 32 || v > 126 ? '.' : static_cast<char>(v),
                        static_cast<unsigned long long>(counters[v]), pct);
    }
    return text_buf_detach(t);
}

char* file_bcount_ctx_table(const char* text) {
    uint64_t c[256];
    if (!parse_counters(text, c)) return nullptr;
    uint64_t total = 0;
    for (uint64_t v : c) total += v;
    return file_bcount_table(c, total);
}

int file_bcount_ctx_total(const char* text, uint64_t* total) {
    uint64_t c[256];
    if (!total || !parse_counters(text, c)) return -1;
    uint64_t sum = 0;
    for (uint64_t v : c)
        if (__builtin_add_overflow(sum, v, &sum)) return -1;
    *total = sum;
    return 0;
}

int file_bcount_ctx_percent(const char* text, uint64_t* counts, double* pct) {
    if (!counts || !pct || !parse_counters(text, counts)) return -1;
    uint64_t total = 0;
    for (int v = 0; v < 256; v++) total += counts[v];
    fill_percent(counts, total, pct);
    return 0;
}

int file_bcount_file(const char* path, uint64_t chunk, uint64_t* counts, double* pct) {
    if (!path || !counts || !pct) return -1;
    if (chunk == 0) chunk = FILE_BCOUNT_BS;
    os_file_ctx* f = os_file_open(path, OS_PF_RDONLY);
    if (!f) return -1;
    int64_t size = os_file_size(f);
    file_bcount_param p{};
    p.arg = f;
    p.bs = chunk;
    verr_info err{};
    // A size that cannot be read opens no job, so rc starts at -1.
    file_bcount_ctx* job = size >= 0 ? file_bcount_open(&p, &err) : nullptr;
    int rc = job ? 0 : -1;
    for (int64_t off = 0; rc == 0 && off < size;) {
        // The last range is what is left: a 10 MiB file counted in 4 MiB chunks reads ranges of 4,
        // 4 and 2 MiB.
        uint64_t len = static_cast<uint64_t>(size - off) < chunk ? static_cast<uint64_t>(size - off) : chunk;
        if (file_bcount_cal(job, off, len) != 0) {
            LOG2(LOG2_ERR, "job", "count [%s] offset=%lld error: %s\n", path, static_cast<long long>(off), verr_msg(&err));
            rc = -1;
        }
        off += static_cast<int64_t>(len);
    }
    if (rc == 0) {
        memcpy(counts, job->counters, sizeof job->counters);
        // Shares are taken against the file's size.
        fill_percent(counts, static_cast<uint64_t>(size), pct);
    }
    // Runs even when the open failed; file_bcount_close returns at once for a null job.
    file_bcount_close(job);
    os_file_close(f);
    return rc;
}
