// Error records, exact file transfers and the packing state of an image.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "libkxz/kxz_priv.h"
#include "libpal/memory/mem_endian.h"
#include "libpal/memory/pl_mem.h"
#include "libpal/os/os_file.h"
#include "liblog/log2.h"

// The message is formatted into a fixed buffer, truncated at VERR_MSG_SIZE, and then passed as
// "%s", so any % in the text is not read as a format. Nothing is done without img or its err.
void kxz_err_set(kxz_image* img, const char* file, uint32_t line, const char* func, int32_t code, const char* fmt, ...) {
    if (!img || !img->err) return;
    char text[VERR_MSG_SIZE];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    verr_set(img->err, file, line, func, code, "%s", text);
}

void kxz_err_errno(kxz_image* img, const char* file, uint32_t line, const char* func) {
    // errno is read before anything else can change it.
    int e = errno;
    if (!img || !img->err) return;
    verr_set_errno_at(img->err, file, line, func, e, VERR_FILE_IO_ERROR);
}

void kxz_side_err(kxz_image* img, const char* file, uint32_t line, const char* func, int32_t none) {
    int e = errno;
    if (!img || !img->err) return;
    // An errno of 0 marks a failure with no system cause, such as a bad size or guid in the side
    // file; the fallback code none and its text are used then.
    const char* why = e == 0 ? verr2str(none) : os_errno_str(e);
    kxz_err_set(img, file, line, func, e == 0 ? none : os_verr_get(e), "side file [%s] error: %s", img->side_name, why);
}

bool kxz_read_at(kxz_image* img, void* buf, uint64_t len, uint64_t off) {
    int64_t n = os_file_pread(img->file, buf, static_cast<size_t>(len), static_cast<int64_t>(off));
    if (n == static_cast<int64_t>(len)) return true;
    // A negative n keeps the errno that pread set.
    if (n >= 0) errno = EIO;  // the file ends inside the range
    return false;
}

bool kxz_write_at(kxz_image* img, const void* buf, uint64_t len, uint64_t off) {
    int64_t n = os_file_pwrit(img->file, buf, static_cast<size_t>(len), static_cast<int64_t>(off));
    if (n == static_cast<int64_t>(len)) return true;
    // A short write sets EIO only when the write left errno empty.
    if (n >= 0 && errno == 0) errno = EIO;
    return false;
}

// Returns 1 for a full word, 0 for a read that stopped at the end of the file, and -1 for an
// error; kxz_read_trailer uses these to tell -2 from -1.
int kxz_read_u32(kxz_image* img, uint64_t off, uint32_t* v) {
    uint8_t b[4];
    int64_t n = os_file_pread(img->file, b, sizeof b, static_cast<int64_t>(off));
    if (n < 0) return -1;
    if (n < 4) return 0;
    *v = mem_get_u32(kxz_swap(img->endian), b, 0);
    return 1;
}

// field is the byte offset of the header field; the value is stored in the image's byte order.
bool kxz_write_header_u64(kxz_image* img, size_t field, uint64_t v) {
    uint8_t b[8];
    mem_set_u64(kxz_swap(img->endian), b, 0, v);
    return kxz_write_at(img, b, sizeof b, field);
}

// Runs once until kxz_pack_reset: it needs block_len, opens the compressor named by pack_type, and
// sizes one buffer for a block and one for the largest packed block.
int kxz_pack_setup(kxz_image* img) {
    if (img->pack_ready) return 0;
    if (img->hdr.block_len == 0 || img->hdr.block_len > KXZ_MAX_BLOCK_LEN) {
        KXZ_ERR(img, VERR_INVALID_PARAMETER, "block_len=%u error: set the block length first", img->hdr.block_len);
        return -1;
    }
    img->zc.name[0] = 0;
    img->zc.id = img->hdr.pack_type;
    if (zcomp_open_ex(&img->zc) != 0) {
        LOG2(LOG2_DBG, "kxz", "zcomp_open_ex pack_type=%d failed\n", static_cast<int>(img->hdr.pack_type));
        KXZ_ERR(img, VERR_INVALID_PARAMETER, "pack_type=%u: %s", img->hdr.pack_type, verr2str(VERR_INVALID_PARAMETER));
        return -1;
    }
    img->block_buf = static_cast<uint8_t*>(pl_malloc(img->hdr.block_len));
    img->packed_buf = static_cast<uint8_t*>(pl_malloc(static_cast<size_t>(kxz_max_zlen(img))));
    if (!img->block_buf || !img->packed_buf) {
        // The reset closes the compressor and frees whichever buffer was allocated, so the next
        // setup starts from nothing.
        kxz_pack_reset(img);
        KXZ_ERR_CODE(img, VERR_NO_MEMORY);
        return -1;
    }
    img->pack_ready = 1;
    return 0;
}

void kxz_pack_reset(kxz_image* img) {
    zcomp_close(&img->zc);
    pl_free(img->block_buf);
    pl_free(img->packed_buf);
    img->block_buf = nullptr;
    img->packed_buf = nullptr;
    // The buffers are gone, so any block kept in them is no longer valid.
    img->kept_valid = 0;
    img->pack_ready = 0;
}

namespace {
// A process-wide counter only, so relaxed ordering is enough.
std::atomic<uint64_t> g_unpacked{0};
}  // namespace

uint64_t kxz_blocks_unpacked() { return g_unpacked.load(std::memory_order_relaxed); }

int kxz_unpack_exact(kxz_image* img, const void* src, uint64_t zlen, void* dst, uint64_t n) {
    g_unpacked.fetch_add(1, std::memory_order_relaxed);
    int64_t got = zcomp_unpack(&img->zc, src, static_cast<int64_t>(zlen), dst, static_cast<int64_t>(n));
    // Anything but exactly n bytes, whether shorter or an error, fails the block.
    if (got == static_cast<int64_t>(n)) return 0;
    LOG2(LOG2_DBG, "kxz", "unpack zlen=%llu ret=%lld want=%llu error\n", static_cast<unsigned long long>(zlen),
         static_cast<long long>(got), static_cast<unsigned long long>(n));
    KXZ_ERR_CODE(img, VERR_DEV_IO_ERROR);
    return -1;
}
