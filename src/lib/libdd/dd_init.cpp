// Opening and positioning the input and the output.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "libdd/dd.h"
#include "libdd/dd_digest.h"
#include "libdd/dd_priv.h"
#include "libpal/memory/pl_mem.h"
#include "libpal/network/url.h"
#include "libpal/os/os_console.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_fileutil.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size.h"
#include "liblog/log2.h"

namespace {

uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

constexpr uint64_t k_skip_buf = 1u << 20;

struct aligned_free {
    void operator()(uint8_t* p) const { pl_aligned_free(p); }
};
using pl_aligned_ptr = std::unique_ptr<uint8_t, aligned_free>;

uint32_t in_oflag(const dd_ctx* ctx) {
    uint32_t f = OS_PF_RDONLY;
    if (ctx->flags & DD_F_IDIRECT) f |= OS_PF_DIRECT;
    if (ctx->flags & DD_F_IIMAGE) f |= BD_OFLAG_IMAGE;
    if (ctx->flags & DD_F_IVSS) f |= OS_PF_VSS;
    return f;
}

// Whether the output, opened under oflag, is a plain file to the driver: a
// local file or device, or a file on a remote server. An open without the
// truncate flag leaves its bytes as they were. An image (".kxz", ".vmdk", a
// cache image, an image library's) takes an existing file as an image to go
// on with instead.
bool plain_output(const dd_ctx* ctx, uint32_t oflag) {
    const uint32_t type = bd_open_drv_type(ctx->out_url, oflag);
    return type == BD_DRV_FILE || type == BD_DRV_KXSD;
}

uint32_t out_oflag(dd_ctx* ctx) {
    uint32_t f;
    switch (ctx->mode) {
    case DD_MODE_DIFF_HASH:
    case DD_MODE_DIFF_BIN:
        f = OS_PF_RDONLY;
        ctx->flags |= DD_F_NOTRUNC;
        break;
    case DD_MODE_CLEAR:
    case DD_MODE_SYNC:
        f = OS_PF_RDWR;
        ctx->flags |= DD_F_NOTRUNC;
        if (ctx->flags & DD_F_ODIRECT) f |= OS_PF_DIRECT;
        break;
    default:
        ctx->notrunc_given = (ctx->flags & DD_F_NOTRUNC) != 0;
        if (ctx->flags & DD_F_RESUME) ctx->flags |= DD_F_NOTRUNC;
        f = (ctx->flags & DD_F_NOTRUNC) ? (OS_PF_RDWR | OS_PF_CREATE | OS_PF_APPEND)
                                        : (OS_PF_RDWR | OS_PF_CREATE | OS_PF_TRUNC);
        if (ctx->flags & DD_F_ODIRECT) f |= OS_PF_DIRECT;
        break;
    }
    if (ctx->flags & DD_F_OIMAGE) f |= BD_OFLAG_IMAGE;
    // Like dd, a copy with a seek keeps what a plain output holds before the
    // seek offset: first_positions cuts the output there instead.
    if ((f & OS_PF_TRUNC) && ctx->seek != 0 && plain_output(ctx, f)) f &= ~OS_PF_TRUNC;
    return f;
}

// A compressed or VMDK image output cannot be cut at a seek offset, so a
// copy with a seek and without notrunc fails at the cut. It fails before
// the open, which would empty an existing image first.
bool uncuttable_image(const dd_ctx* ctx, uint32_t oflag) {
    if (ctx->mode != DD_MODE_COPY || ctx->seek == 0 || !(oflag & OS_PF_TRUNC)) return false;
    const uint32_t type = bd_open_drv_type(ctx->out_url, oflag);
    return type == BD_DRV_KXZ || type == BD_DRV_VMDK2;
}

// A VMDK image holds the input from its start: with notrunc, or on a
// resume, a seek would write past its end and leave it broken part-way.
// Refused before the open.
bool seek_into_vmdk(const dd_ctx* ctx, uint32_t oflag) {
    if (ctx->mode != DD_MODE_COPY || ctx->seek == 0 || (oflag & OS_PF_TRUNC)) return false;
    return bd_open_drv_type(ctx->out_url, oflag) == BD_DRV_VMDK2;
}

// A compressed or VMDK image output is written in order, block after
// block, and never rewritten where it already holds data: a sync, which
// rewrites what differs and cuts or extends the output, and a wipe, which
// overwrites it, cannot be done in one. Refused before the open, which
// leaves an existing image as it was.
bool written_in_order_image(const dd_ctx* ctx, uint32_t oflag) {
    if (ctx->mode != DD_MODE_SYNC && ctx->mode != DD_MODE_CLEAR) return false;
    const uint32_t type = bd_open_drv_type(ctx->out_url, oflag);
    return type == BD_DRV_KXZ || type == BD_DRV_VMDK2;
}

bool info_of(dd_ctx* ctx, bd_dev* dev, bd_dev_info* info) {
    if (bd_ioctl(dev, GET_DEV_INFO, info, sizeof *info) == 0) return true;
    char name[DD_URL_SIZE];
    LOG2(LOG2_ERR, "dd_a", "bd_info [%s] error: %s\n", dd_side_name(ctx, dev, name, sizeof name), bd_errmsg(dev));
    return false;
}

// The line of a side that could not be positioned at off; DD_FATAL.
int seek_fatal(dd_ctx* ctx, bd_dev* dev, uint64_t off) {
    char name[DD_URL_SIZE];
    LOG2(LOG2_ERR, "dd_a", "lseek [%s] offset=%lli error: %s\n", dd_side_name(ctx, dev, name, sizeof name),
         static_cast<long long>(off), bd_errmsg(dev));
    return DD_FATAL;
}

// Positions a side at off: 0, or the line and DD_FATAL.
int seek_side(dd_ctx* ctx, bd_dev* dev, uint64_t off) {
    return bd_seek(dev, static_cast<int64_t>(off)) == 0 ? 0 : seek_fatal(ctx, dev, off);
}

// Moves the input to i_offset: a seek where the input can be positioned,
// else reading and dropping the bytes, as a stream allows.
int position_input(dd_ctx* ctx) {
    char name[DD_URL_SIZE];
    if (!ctx->in_stream) return seek_side(ctx, ctx->in_dev, ctx->i_offset);
    // Modes that read through the device's jobs have no read buffer of their own.
    uint64_t unit = ctx->ibuf ? std::min<uint64_t>(static_cast<uint64_t>(ctx->ibs), ctx->ibuf_size) : k_skip_buf;
    uint8_t* buf = ctx->ibuf;
    pl_aligned_ptr own;
    if (!buf) {
        own.reset(static_cast<uint8_t*>(pl_aligned_alloc(k_skip_buf, k_page)));
        buf = own.get();
        if (!buf) {
            LOG2(LOG2_ERR, "dd_a", "malloc [%u] fail\n", static_cast<unsigned>(k_skip_buf));
            return DD_FATAL;
        }
    }
    uint64_t left = ctx->i_offset;
    while (left > 0) {
        if (dd_stopped(ctx)) return DD_STOPPED;
        int64_t want = static_cast<int64_t>(std::min<uint64_t>(left, unit));
        int64_t n = bd_read(ctx->in_dev, buf, want);
        if (n < 0) {
            LOG2(LOG2_ERR, "dd_a", "read [%s] offset=%lli bs=%d errno=%d error: %s\n",
                 dd_side_name(ctx, ctx->in_dev, name, sizeof name), static_cast<long long>(ctx->i_offset - left),
                 static_cast<int>(want), bd_errno(ctx->in_dev), bd_errmsg(ctx->in_dev));
            return dd_side_fatal(ctx, ctx->in_dev);
        }
        if (n == 0) {
            // A resume read through a stream that ended before the part the
            // output holds: that output holds the whole copy, as a resume
            // from a file finds it (status 7), and is left as it was.
            if ((ctx->flags & DD_F_RESUME) && ctx->mode == DD_MODE_COPY) {
                LOG2(LOG2_WARN, "dd_a",
                     "read [%s] offset=%lli error: no data to copy, the input ended before the resume's offset %lli: "
                     "the output holds the whole copy already\n",
                     dd_side_name(ctx, ctx->in_dev, name, sizeof name),
                     static_cast<long long>(ctx->i_offset - left), static_cast<long long>(ctx->i_offset));
                return DD_NO_DATA;
            }
            // Like dd: a skip past the end of a stream leaves nothing to copy.
            LOG2(LOG2_WARN, "dd_a", "[%s] cannot skip to specified offset\n", dd_side_name(ctx, ctx->in_dev, name, sizeof name));
            return 0;
        }
        left -= static_cast<uint64_t>(n);
    }
    return 0;
}

// What an end that cannot be positioned is, in words for a message.
const char* stream_kind(const bd_caps* c) {
    switch (c->kind) {
    // A pipe and a FIFO look the same through a standard stream's descriptor.
    case BD_KIND_FIFO: return c->std_stream ? "a pipe or a FIFO" : "a FIFO";
    case BD_KIND_SOCKET: return "a socket";
    case BD_KIND_TERMINAL: return "a terminal";
    case BD_KIND_CHAR: return "a character device";
    default: return "a stream";
    }
}

// Moves the output to o_offset; a stream cannot be moved.
int position_output(dd_ctx* ctx) {
    const bd_caps* c = bd_caps_of(ctx->out_dev);
    if (c->positioned) return seek_side(ctx, ctx->out_dev, ctx->o_offset);
    char name[DD_URL_SIZE];
    LOG2(LOG2_ERR, "dd_a", "lseek [%s] offset=%lli error: it is %s: a stream cannot be positioned\n",
         dd_side_name(ctx, ctx->out_dev, name, sizeof name), static_cast<long long>(ctx->o_offset), stream_kind(c));
    return DD_FATAL;
}

int open_input(dd_ctx* ctx) {
    verr_info err{};
    ctx->in_dev = bd_open2s(ctx->in_url, in_oflag(ctx), reinterpret_cast<uint64_t>(ctx->stop), &err);
    if (!ctx->in_dev) {
        char name[DD_URL_SIZE];
        url_mask_password(ctx->in_url, name, sizeof name);
        LOG2(LOG2_ERR, "dd_a", "open [%s] error: %s\n", name, verr_msg(&err));
        return dd_open_errno(&err);
    }
    ctx->in_positioned = bd_read_ahead_fn(ctx->in_dev, nullptr) != nullptr;
    // Every open starts the mode's job again, from the state of the last range.
    return dd_modes_open_input(ctx);
}

// Opens the output; with "resume" a failed open is an error, never a reason
// to truncate what was already written.
int open_output(dd_ctx* ctx, uint32_t oflag) {
    char text[VERR_MSG_SIZE];
    ctx->out_dev = bd_open_param_errtext(ctx->out_url, oflag, reinterpret_cast<uint64_t>(ctx->stop), text);
    if (ctx->out_dev) return 0;
    LOG2(LOG2_ERR, "dd_a", "open [%s] error: %s\n", ctx->out_shown, text);
    return -1;
}

int check_offset(dd_ctx* ctx, bd_dev* dev, uint64_t want, const char* which) {
    char name[DD_URL_SIZE];
    int64_t off = bd_offset(dev);
    if (off < 0) {
        LOG2(LOG2_ERR, "dd_a", "offset [%s] error: %s\n", dd_side_name(ctx, dev, name, sizeof name), bd_errmsg(dev));
        return DD_FATAL;
    }
    if (off != 0 && static_cast<uint64_t>(off) != want) {
        LOG2(LOG2_ERR, "dd_a", "[%s] %s=%lli offset=%lli %s!=offset error\n", dd_side_name(ctx, dev, name, sizeof name),
             which, static_cast<long long>(want), static_cast<long long>(off), which);
        return DD_FATAL;
    }
    return 0;
}

void device_line(const char* dir, const bd_dev_info& info, uint64_t size, uint64_t offset, uint32_t ss) {
    char sz[32];
    os_console_printf(stderr, 1, "%s type=[%s] size: %lli (%s) offset: %lli sector_size: %d [%s]\n", dir, info.bd_type,
                      static_cast<long long>(size), size_to_text_buf(size, 0, sz, sizeof sz),
                      static_cast<long long>(offset), static_cast<int>(ss), info.info);
}

// Compare and sync read both sides at offsets of their own choosing, again
// and again: a stream cannot give that.
bool reads_at_offsets(const dd_ctx* ctx) {
    return ctx->mode == DD_MODE_DIFF_HASH || ctx->mode == DD_MODE_DIFF_BIN || ctx->mode == DD_MODE_SYNC;
}

// A side those modes can read: at any offset, the same bytes each time, up
// to a size that is known.
bool readable_at_offsets(const bd_dev* dev) {
    const bd_caps* c = bd_caps_of(dev);
    return c->positioned && c->rereadable && c->size_known;
}

int refuse_stream(const dd_ctx* ctx, const char* side) {
    LOG2(LOG2_ERR, "dd_a", "[%s] is a stream: %s needs an input and an output it can read at any offset\n", side,
         ctx->mode == DD_MODE_SYNC ? "sync_mode" : "diff_mode");
    return DD_FATAL;
}

// A side that compare and sync would open as a local file by a name that
// already shows a stream (a FIFO, a socket, a character device): it is
// refused before its open, which for a FIFO would first wait for a writer or
// a reader. Its record after an open would say the same. The standard
// streams and the pseudo-files are opened at once, and their records say
// what they are.
bool names_stream(const char* url, uint32_t oflag) {
    if (bd_open_drv_type(url, oflag) != BD_DRV_FILE) return false;
    char path[DD_URL_SIZE];
    if (url_get_path(url, path, sizeof path) != 0) return false;
    const char* kind = os_file_kind_name(path);
    if (!kind || strcmp(kind, "file") != 0) return false;
    struct stat st;
    return stat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode) && !S_ISDIR(st.st_mode);
}

int init_pattern(dd_ctx* ctx) {
    if (bd_pwritex_init(ctx->out_dev, ctx->clear_rec->value, ctx->clear_rec->unit) == 0) return 0;
    char name[DD_URL_SIZE];
    LOG2(LOG2_ERR, "dd_a", "bd_pwritex_init [%s] error: %s\n", dd_side_name(ctx, ctx->out_dev, name, sizeof name),
         bd_errmsg(ctx->out_dev));
    return DD_FATAL;
}

int reopen(dd_ctx* ctx) {
    if (ctx->need_in && ctx->in_source[0]) {
        char now[sizeof ctx->in_source];
        bd_source_tag(ctx->in_dev, now, sizeof now);
        if (strcmp(now, ctx->in_source) != 0) {
            char name[DD_URL_SIZE];
            LOG2(LOG2_ERR, "dd_a", "[%s] the source changed since the run began: [%s], at the first open [%s]\n",
                 dd_side_name(ctx, ctx->in_dev, name, sizeof name), now, ctx->in_source);
            return DD_FATAL;
        }
    }
    if (ctx->need_in) {
        LOG2(LOG2_DBG, "dd_a", "i_offset=%lli\n", static_cast<long long>(ctx->i_offset));
        // A failed read may have taken part of its block before it failed:
        // a stream too goes on at i_offset, and one that cannot be
        // positioned (a pipe) cannot go on at all.
        if (seek_side(ctx, ctx->in_dev, ctx->i_offset) != 0) return DD_FATAL;
    }
    if (ctx->need_out) {
        ctx->out_oflag &= ~OS_PF_TRUNC;
        // A copy goes on behind what it wrote: an image keeps its side file.
        if (ctx->mode == DD_MODE_COPY) ctx->out_oflag |= OS_PF_APPEND;
        if (open_output(ctx, ctx->out_oflag) != 0) return DD_ERR_OPEN;
        if (ctx->mode == DD_MODE_CLEAR && init_pattern(ctx) != 0) return DD_FATAL;
        LOG2(LOG2_DBG, "dd_a", "o_offset=%lli\n", static_cast<long long>(ctx->o_offset));
        if (bd_caps_of(ctx->out_dev)->positioned && seek_side(ctx, ctx->out_dev, ctx->o_offset) != 0)
            return DD_FATAL;
        if (ctx->mode == DD_MODE_COPY && dd_pack_mode(ctx, 0) != 0) return DD_FATAL;
    }
    return 0;
}

// Whether the output goes on only at its own end: an image (".kxz",
// ".vmdk", a cache image, an image library's), not a plain file.
bool image_output(const dd_ctx* ctx) {
    const uint32_t type = bd_drv_type(ctx->out_dev);
    return type != BD_DRV_FILE && type != BD_DRV_KXSD;
}

// Reads len bytes at off into buf, however many reads that takes: the bytes
// read (fewer at the device's end), or -1.
int64_t read_whole(bd_dev* dev, uint8_t* buf, uint64_t len, uint64_t off) {
    uint64_t got = 0;
    while (got < len) {
        const int64_t n = bd_pread(dev, buf + got, static_cast<int64_t>(len - got), static_cast<int64_t>(off + got));
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<uint64_t>(n);
    }
    return static_cast<int64_t>(got);
}

// The extended attribute of a local output file that names the version of
// the URL its bytes were copied from (bd_source_tag at the input's first
// open: length, ETag, Last-Modified), so that a resume can tell another
// version from the one the output holds.
constexpr const char* k_source_attr = "user.kxdd.source";

// The first local file the output writes (a ".kxz" image before its side
// file): false when it has none.
bool output_file_path(const dd_ctx* ctx, char* path, size_t size) {
    struct walk {
        char* path;
        size_t size;
    } w{path, size};
    path[0] = 0;
    bd_files_of(ctx->out_dev, [](void* arg, const bd_file* f) {
        auto* x = static_cast<walk*>(arg);
        if (!f->exists || !f->path) return 0;
        str_lcpy(x->path, f->path, x->size);
        return 1;
    }, &w);
    return path[0] != 0;
}

// Keeps the input's version on the output file a copy writes (a URL's), or
// drops a version an earlier copy kept where this one's input has none. A
// file system without extended attributes keeps none: the copy says that a
// resume of it will be refused.
void record_source(const dd_ctx* ctx) {
    char path[DD_URL_SIZE];
    struct stat st;
    if (!output_file_path(ctx, path, sizeof path) || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (!ctx->in_source[0]) {
        if (removexattr(path, k_source_attr) != 0 && errno != ENODATA && errno != ENOTSUP)
            LOG2(LOG2_DBG, "dd_a", "removexattr [%s] error: %s\n", path, strerror(errno));
        return;
    }
    if (setxattr(path, k_source_attr, ctx->in_source, strlen(ctx->in_source), 0) == 0) return;
    // The copy goes on; only a resume of it will be refused, and the user
    // learns that now rather than after a stop.
    const int e = errno;
    char name[DD_URL_SIZE];
    LOG2(LOG2_ERR, "dd_a",
         "warn: [%s] cannot keep the version of the source it is copied from (setxattr: %s): a resume "
         "(conv=resume) of this copy will be refused\n",
         dd_side_name(ctx, ctx->out_dev, name, sizeof name), strerror(e));
}

// The version an earlier copy kept on the output file: false when none.
bool recorded_source(const dd_ctx* ctx, char* then, size_t size) {
    char path[DD_URL_SIZE];
    if (!output_file_path(ctx, path, sizeof path)) return false;
    const ssize_t n = getxattr(path, k_source_attr, then, size - 1);
    if (n <= 0) return false;
    then[n] = 0;
    return true;
}

// Reads len bytes at off into buf (len bytes, page-aligned), however many
// reads that takes; with direct transfers through the whole pages around
// them. The bytes read (fewer at the device's end), or -1.
int64_t read_span(bd_dev* dev, bool direct, uint8_t* buf, uint64_t len, uint64_t off) {
    if (!direct) return read_whole(dev, buf, len, off);
    const uint64_t lead = off % k_page;
    const uint64_t span = ceil_div(lead + len, k_page) * k_page;
    pl_aligned_ptr pages(static_cast<uint8_t*>(pl_aligned_alloc(static_cast<size_t>(span), k_page)));
    if (!pages) return -1;
    const int64_t n = read_whole(dev, pages.get(), span, off - lead);
    if (n < 0) return -1;
    const uint64_t got = static_cast<uint64_t>(n) > lead ? std::min<uint64_t>(static_cast<uint64_t>(n) - lead, len) : 0;
    memcpy(buf, pages.get() + lead, static_cast<size_t>(got));
    return static_cast<int64_t>(got);
}

// A resume from a URL goes on only behind bytes of the version it reads
// now: the output must hold the version its copy saw (recorded_source), the
// same as the open's, and that version must name a validator of the
// server's (a change that keeps the length is otherwise unseen). What cannot
// be checked is refused. 0, or DD_FATAL with its line; `name` is the
// output's.
int source_unchanged(const dd_ctx* ctx, const char* name) {
    char in_name[DD_URL_SIZE], then[sizeof ctx->in_source];
    dd_side_name(ctx, ctx->in_dev, in_name, sizeof in_name);
    const char* why = nullptr;
    if (!recorded_source(ctx, then, sizeof then)) {
        why = "it keeps no record of the version of the source it was copied from (its file system keeps no "
              "extended attributes, or another program or a copy from elsewhere wrote it)";
    } else if (strcmp(then, ctx->in_source) != 0) {
        LOG2(LOG2_ERR, "dd_a",
             "[%s] the source changed since the output was written: [%s], when [%s] was written [%s]: it is left "
             "as it was\n",
             in_name, ctx->in_source, name, then);
        return DD_FATAL;
    } else if (!bd_source_versioned(ctx->in_dev)) {
        why = "the server names no ETag, Last-Modified or modification time of the source, and another version "
              "of the same length cannot be told from the one copied";
    }
    if (!why) return 0;
    LOG2(LOG2_ERR, "dd_a",
         "[%s] the source cannot be checked for a change since the output was written: [%s]: %s; run the copy "
         "again without conv=resume: it is left as it was\n",
         in_name, name, why);
    return DD_FATAL;
}

// A resume from a URL goes on behind bytes an earlier run took from the
// resource, which may have changed since: reading on would join two
// versions. Beside the version kept on the output (source_unchanged), the
// last block the output holds (up to ibs bytes before the point the copy
// goes on from, at ioff + done in the input and ooff + done in the output)
// is read again from the URL, made what the copy writes (cipher, swab) and
// compared with the output's bytes. An output that cannot be read back
// cannot be checked: the resume is refused. *ciphered: the blocks the
// cipher has moved past (those before the block compared, and that block).
// 0, or a worker result; the output is left as it was.
int check_source_unchanged(dd_ctx* ctx, uint64_t ioff, uint64_t ooff, uint64_t done, uint64_t* ciphered) {
    char name[DD_URL_SIZE], in_name[DD_URL_SIZE];
    dd_side_name(ctx, ctx->out_dev, name, sizeof name);
    dd_side_name(ctx, ctx->in_dev, in_name, sizeof in_name);
    const uint64_t ibs = static_cast<uint64_t>(ctx->ibs);
    const bool swab = (ctx->flags & DD_F_SWAB) != 0;
    uint64_t len = std::min(done, ibs);
    uint64_t start = done - len;
    // Pairs are swapped from the copy's start: the compared part starts on one.
    if (swab && (start & 1)) {
        --start;
        ++len;
    }
    const bd_caps* caps = bd_caps_of(ctx->out_dev);
    if (!caps->positioned || !caps->rereadable) {
        LOG2(LOG2_ERR, "dd_a",
             "[%s] the source cannot be checked for a change since the output was written: [%s] cannot be read "
             "back, and a resume from a URL compares the last block the output holds with the source's: it is left "
             "as it was\n",
             in_name, name);
        return DD_FATAL;
    }
    const uint64_t oat = ooff + start;
    pl_aligned_ptr src(static_cast<uint8_t*>(pl_aligned_alloc(static_cast<size_t>(len), k_page)));
    pl_aligned_ptr held(static_cast<uint8_t*>(pl_aligned_alloc(static_cast<size_t>(len), k_page)));
    if (!src || !held) {
        LOG2(LOG2_ERR, "dd_a", "malloc [%llu] fail\n", static_cast<unsigned long long>(2 * len));
        return DD_FATAL;
    }
    const int64_t n = read_whole(ctx->in_dev, src.get(), len, ioff + start);
    if (n < 0) {
        LOG2(LOG2_ERR, "dd_a", "read [%s] offset=%lli error: %s\n", in_name, static_cast<long long>(ioff + start),
             bd_errmsg(ctx->in_dev));
        return verr_read_is_final(bd_errno(ctx->in_dev)) ? DD_FATAL : DD_ERR_READ;
    }
    const verr_info saved = ctx->out_dev->verr;
    const int64_t m = read_span(ctx->out_dev, (ctx->flags & DD_F_ODIRECT) != 0, held.get(), len, oat);
    if (m < 0 || static_cast<uint64_t>(m) < len) {
        LOG2(LOG2_ERR, "dd_a",
             "[%s] the source cannot be checked for a change since the output was written: read [%s] offset=%lli "
             "error: %s: it is left as it was\n",
             in_name, name, static_cast<long long>(oat), m < 0 ? bd_errmsg(ctx->out_dev) : "no data");
        ctx->out_dev->verr = saved;
        return DD_FATAL;
    }
    // What the copy wrote there: a short block (the input ended) is padded
    // with zeros by conv=sync; the cipher then enciphers the block read, and
    // swab swaps its pairs.
    uint64_t got = static_cast<uint64_t>(n);
    if (got < len && (ctx->flags & DD_F_SYNC)) {
        memset(src.get() + got, 0, static_cast<size_t>(len - got));
        got = len;
    }
    if (ctx->crypt.cipher) {
        // The cipher works in whole blocks (done is a multiple of ibs).
        const uint64_t before = done / ibs - 1;
        const int c = dd_crypt_skip(&ctx->crypt, before, ibs, ctx->stop);
        if (c > 0) return DD_STOPPED;
        if (c < 0 || dd_crypt_block(&ctx->crypt, src.get(), static_cast<uint64_t>(n)) != 0) {
            LOG2(LOG2_ERR, "dd_a", "cipher of the %llu blocks before %lli failed\n",
                 static_cast<unsigned long long>(before + 1), static_cast<long long>(ioff + done));
            return DD_FATAL;
        }
        *ciphered = before + 1;
    }
    if (swab)
        for (uint64_t i = 0; i + 1 < got; i += 2) std::swap(src.get()[i], src.get()[i + 1]);
    if (got == len && memcmp(src.get(), held.get(), static_cast<size_t>(len)) == 0) return 0;
    LOG2(LOG2_ERR, "dd_a",
         "[%s] the source changed since the output was written: its %llu bytes at offset %llu are not those [%s] "
         "holds at offset %llu: it is left as it was\n",
         in_name, static_cast<unsigned long long>(len), static_cast<unsigned long long>(ioff + start), name,
         static_cast<unsigned long long>(oat));
    return DD_FATAL;
}

// A resume takes the output's bytes for what an earlier copy of this input
// wrote. Bytes that are not (an old output a stopped copy never reached:
// kept by conv=notrunc, or left as it was by a stop that came before the
// output was opened) would end as the copy's, with nothing said. Where the
// input can be read again at any offset (a local file, a disk, an image) and
// the output read back, the last block the output holds before `end` (up to
// ibs bytes, at most 1 MiB; the copy's bytes from ioff in the input and ooff
// in the output) is read from the input, made what the copy writes
// (conv=sync pads a short last block, conv=swab swaps its pairs) and
// compared with the output's.
// Not checked: a stream (read through, never again), an output that cannot
// be read back, a URL (check_source_unchanged), a cipher, and a copy with
// conv=noerror or conv=bad_read (the output may hold a fill where the input
// now reads); an input that cannot be read there now is not checked either.
// 0, or the line and DD_FATAL with the output left as it was.
int check_held_block(dd_ctx* ctx, uint64_t ioff, uint64_t ooff, uint64_t end) {
    if (end == 0 || ctx->mode != DD_MODE_COPY || ctx->in_source[0] || ctx->crypt.cipher ||
        (ctx->flags & (DD_F_NOERROR | DD_F_BAD_READ)))
        return 0;
    const bd_caps* ic = bd_caps_of(ctx->in_dev);
    const bd_caps* oc = bd_caps_of(ctx->out_dev);
    if (ctx->in_stream || !ic->positioned || !ic->rereadable || !oc->positioned || !oc->rereadable) return 0;
    const uint64_t ibs = static_cast<uint64_t>(ctx->ibs);
    const bool swab = (ctx->flags & DD_F_SWAB) != 0;
    // At most 1 MiB of a larger block: a cheap check, read before the copy starts.
    uint64_t len = std::min({end, ibs, uint64_t{1} << 20});
    uint64_t start = end - len;
    // Pairs are swapped from the copy's start: the compared part starts on one.
    if (swab && (start & 1)) {
        --start;
        ++len;
    }
    pl_aligned_ptr src(static_cast<uint8_t*>(pl_aligned_alloc(static_cast<size_t>(len), k_page)));
    pl_aligned_ptr held(static_cast<uint8_t*>(pl_aligned_alloc(static_cast<size_t>(len), k_page)));
    if (!src || !held) {
        LOG2(LOG2_ERR, "dd_a", "malloc [%llu] fail\n", static_cast<unsigned long long>(2 * len));
        return DD_FATAL;
    }
    char name[DD_URL_SIZE], in_name[DD_URL_SIZE];
    dd_side_name(ctx, ctx->out_dev, name, sizeof name);
    dd_side_name(ctx, ctx->in_dev, in_name, sizeof in_name);
    // The checks' reads leave both sides' error records as they were.
    const verr_info in_saved = ctx->in_dev->verr, out_saved = ctx->out_dev->verr;
    const int64_t n = read_span(ctx->in_dev, (ctx->flags & DD_F_IDIRECT) != 0, src.get(), len, ioff + start);
    const int64_t m = read_span(ctx->out_dev, (ctx->flags & DD_F_ODIRECT) != 0, held.get(), len, ooff + start);
    ctx->in_dev->verr = in_saved;
    ctx->out_dev->verr = out_saved;
    if (n < 0 || m < 0) {
        LOG2(LOG2_DBG, "dd_a", "[%s] the last block the output holds is not checked: a read failed\n", name);
        return 0;
    }
    uint64_t got = static_cast<uint64_t>(n);
    if (got < len && (ctx->flags & DD_F_SYNC)) {
        memset(src.get() + got, 0, static_cast<size_t>(len - got));
        got = len;
    }
    if (swab)
        for (uint64_t i = 0; i + 1 < got; i += 2) std::swap(src.get()[i], src.get()[i + 1]);
    if (got == len && static_cast<uint64_t>(m) == len && memcmp(src.get(), held.get(), static_cast<size_t>(len)) == 0)
        return 0;
    LOG2(LOG2_ERR, "dd_a",
         "resume [%s] error: it does not hold what this copy writes there: its %llu bytes at offset %llu are not "
         "those of [%s] at offset %llu (the input changed, or the output holds bytes no copy of it wrote): "
         "conv=resume goes on only behind an earlier copy of the same input; it is left as it was\n",
         name, static_cast<unsigned long long>(len), static_cast<unsigned long long>(ooff + start), in_name,
         static_cast<unsigned long long>(ioff + start));
    return DD_FATAL;
}

// A resume onto an output whose length is its own (a disk, a cache device
// as long as its base), not what earlier runs wrote: nothing there tells
// where the copy stopped, and going on behind its end would leave the bytes
// between unwritten while ending as if the copy were whole.
void refuse_fixed_resume(const char* name, const char* why) {
    LOG2(LOG2_ERR, "dd_a",
         "resume [%s] error: %s, whatever a copy wrote into it, and keeps no record of where an earlier copy "
         "stopped: conv=resume cannot go on in it (run the copy again without conv=resume); it is left as it "
         "was\n",
         name, why);
}

// Where a resumed copy goes on. The output from ooff on holds the start of
// what the whole copy writes from ioff on; the copy goes on at the last
// offset (from those starts) where its input and output meet as they do in
// one run: any byte of a plain copy; an even one with conv=swab (its pairs);
// the start of a block with conv=sync (a short block was padded) or a cipher
// (each block is enciphered on its own), an even one with conv=swab too.
// ioff and ooff are moved there; 0, or a worker result. extended: this run
// has just made the output as long as its seek offset.
int resume_offsets(dd_ctx* ctx, uint64_t* ioff, uint64_t* ooff, bool extended) {
    char name[DD_URL_SIZE];
    const uint64_t ibs = static_cast<uint64_t>(ctx->ibs);
    const bool copy = ctx->mode == DD_MODE_COPY;
    const bool sync = copy && (ctx->flags & DD_F_SYNC);
    const bool swab = copy && (ctx->flags & DD_F_SWAB);
    const bool blocks = sync || (copy && ctx->crypt.cipher);
    const uint64_t written = ctx->out_size > *ooff ? ctx->out_size - *ooff : 0;
    // What the whole copy writes: with conv=sync its last block is padded too.
    const uint64_t avail = ctx->in_size > *ioff ? ctx->in_size - *ioff : 0;
    const uint64_t total = sync ? ceil_div(avail, ibs) * ibs : avail;
    dd_side_name(ctx, ctx->out_dev, name, sizeof name);
    // A finished image (".kxz", ".vmdk") is as long as what was written
    // into it; a disk, a partition or a cache device is not.
    if (copy && ctx->out_size_type == BLOCK_SIZE_FIXED &&
        (!image_output(ctx) || bd_drv_type(ctx->out_dev) == BD_DRV_KXI)) {
        refuse_fixed_resume(name, "an output of fixed size is as long as it is");
        return DD_FATAL;
    }
    // The reason is said at the default level in words; the log keeps its
    // own line at level dbg.
    // An output this run has just made as long as the seek offset did not
    // hold the copy before: nothing more to copy ends the run as the copy
    // without conv=resume ends.
    if (ctx->in_size >= 1 && written == total && !extended) {
        if (int r = check_held_block(ctx, *ioff, *ooff, total); r != 0) return r;
        LOG2(LOG2_DBG, "dd_a", "file [%s] skip=%lld size=%lld error: no data to copy\n", name,
             static_cast<long long>(ctx->out_size), static_cast<long long>(ctx->out_size));
        LOG2(LOG2_WARN, "dd_a", "file [%s] skip=%lld error: no data to copy, the output holds all %lld bytes already\n",
             name, static_cast<long long>(ctx->out_size), static_cast<long long>(total));
        // The copy is whole: an image an earlier run could not finish is
        // finished now.
        if (copy && !dd_finish_output(ctx)) return DD_FATAL;
        return DD_NO_DATA;
    }
    if (written > total && ctx->in_size_type != BLOCK_SIZE_UNLIMITED) {
        if (int r = check_held_block(ctx, *ioff, *ooff, total); r != 0) return r;
        LOG2(LOG2_ERR, "dd_a", "file [%s] skip=%lli size=%lli error: offset is larger than file size\n", name,
             static_cast<long long>(*ioff + written), static_cast<long long>(ctx->in_size));
        return DD_NO_DATA;
    }
    // An image whose last block is short is complete: nothing follows it.
    if (copy && image_output(ctx) && ctx->out_size_type == BLOCK_SIZE_FIXED) {
        LOG2(LOG2_ERR, "dd_a",
             "file [%s] size=%lli error: the image is complete (its last block is shorter than its blocks) and "
             "takes no more data: it is left as it was\n",
             name, static_cast<long long>(ctx->out_size));
        return DD_FATAL;
    }
    uint64_t done = written;
    if (blocks && written > 0) {
        // Every block before the last was read whole, from a stream too: a
        // read waits for the whole block or fails, and a stream ends at the
        // first short one (in_ended), so the blocks of the earlier run began
        // at multiples of ibs.
        uint64_t k = written / ibs;
        // From a stream with conv=sync the last block the output holds whole
        // may be a short one padded: the stream ended there (a stop, whose
        // part of a block is padded; a writer that went away), where the
        // stream fed again goes on. Its size does not tell, so that block is
        // copied again: whether it was whole or padded, it then holds what
        // the input holds there.
        if (sync && ctx->in_stream && written % ibs == 0) --k;
        if (swab && (ibs & 1) && (k & 1)) --k;
        done = k * ibs;
    } else if (swab) {
        done = written & ~1ull;
    }
    if (done != written && image_output(ctx)) {
        LOG2(LOG2_ERR, "dd_a",
             "file [%s] size=%lli error: the image can only go on at its end, and this copy only at offset %lli: "
             "it is left as it was\n",
             name, static_cast<long long>(ctx->out_size), static_cast<long long>(*ooff + done));
        return DD_FATAL;
    }
    if (done != written && bd_caps_of(ctx->out_dev)->append) {
        LOG2(LOG2_ERR, "dd_a",
             "file [%s] size=%lli error: it is opened for appending, and this copy can only go on at offset %lli: "
             "it is left as it was\n",
             name, static_cast<long long>(ctx->out_size), static_cast<long long>(*ooff + done));
        return DD_FATAL;
    }
    if (int r = check_held_block(ctx, *ioff, *ooff, done); r != 0) return r;
    uint64_t ciphered = 0;
    if (done > 0 && ctx->in_source[0]) {
        if (int r = source_unchanged(ctx, name); r != 0) return r;
        if (int r = check_source_unchanged(ctx, *ioff, *ooff, done, &ciphered); r != 0) return r;
    }
    if (blocks) {
        // The cipher goes on from the blocks the earlier runs enciphered.
        int c = dd_crypt_skip(&ctx->crypt, done / ibs - ciphered, ibs, ctx->stop);
        if (c > 0) return DD_STOPPED;
        if (c < 0) {
            LOG2(LOG2_ERR, "dd_a", "cipher of the %llu blocks before %lli failed\n",
                 static_cast<unsigned long long>(done / ibs), static_cast<long long>(*ioff + done));
            return DD_FATAL;
        }
    }
    *ioff += done;
    *ooff += done;
    return 0;
}

// The byte offsets of `skip` and `seek` (in the run's units): true, or the
// line and false when a block there could not be addressed (its end would lie
// past the largest offset a read or a write can reach).
bool operand_offsets(const dd_ctx* ctx, uint64_t skip, uint64_t seek, uint64_t* ioff, uint64_t* ooff) {
    const uint64_t ibs = static_cast<uint64_t>(ctx->ibs), obs = static_cast<uint64_t>(ctx->obs);
    const uint64_t iunit = (ctx->flags & DD_F_SKIP_BYTES) ? 1 : ibs;
    const uint64_t ounit = (ctx->flags & DD_F_SEEK_BYTES) ? 1 : obs;
    if (!__builtin_mul_overflow(skip, iunit, ioff) && !__builtin_mul_overflow(seek, ounit, ooff) &&
        *ioff <= INT64_MAX - ibs && *ooff <= INT64_MAX - obs)
        return true;
    LOG2(LOG2_ERR, "dd_a", "skip=%llu seek=%llu error: offset out of range\n",
         static_cast<unsigned long long>(ctx->skip), static_cast<unsigned long long>(ctx->seek));
    return false;
}

// The local regular file a name of the file scheme opens (standard input
// and output are the files behind them), as stat finds it: false when it
// is none or cannot be seen.
bool local_file_of(const char* url, struct stat* st) {
    if (url_scheme_type(url) != URL_CLASS_FILE) return false;
    char path[DD_URL_SIZE];
    if (url_get_path(url, path, sizeof path) != 0) return false;
    return stat(path, st) == 0 && S_ISREG(st->st_mode);
}

// Whether a name opens standard output: its descriptor as the shell gave
// it, which no open cuts ("/dev/stdout", "/dev//stdout", "/dev/./stdout").
bool names_stdout(const char* url) {
    char path[DD_URL_SIZE];
    if (url_scheme_type(url) != URL_CLASS_FILE || url_get_path(url, path, sizeof path) != 0) return false;
    const char* kind = os_file_kind_name(path);
    return kind && strcmp(kind, "stdout") == 0;
}

// A copy whose output is the input's own file and whose output open (or
// its cut at the seek offset) would cut that file short of its end: the
// input would be gone before it is read. Standard output is never cut.
bool output_cuts_input(const dd_ctx* ctx, uint32_t oflag) {
    if (ctx->mode != DD_MODE_COPY || (ctx->flags & DD_F_NOTRUNC) || names_stdout(ctx->out_url)) return false;
    // Only the file driver's open cuts the file it names: an image output
    // over it (a cache image's base) writes files of its own, which
    // output_in_input_set looks at.
    if (bd_open_drv_type(ctx->out_url, oflag) != BD_DRV_FILE) return false;
    struct stat in {}, out {};
    if (!local_file_of(ctx->in_url, &in) || !local_file_of(ctx->out_url, &out)) return false;
    if (in.st_dev != out.st_dev || in.st_ino != out.st_ino || in.st_size == 0) return false;
    // Without the truncate flag the cut is at the seek offset (checked by
    // operand_positions).
    uint64_t ioff = 0, cut = 0;
    if (!(oflag & OS_PF_TRUNC) && !operand_offsets(ctx, 0, ctx->seek, &ioff, &cut)) return false;
    return cut < static_cast<uint64_t>(in.st_size);
}

// A resume whose output is the input's own file, under whatever name
// (standard output too): the output's length tells nothing of how far a copy
// in place went (the file was as long before it), and going on would write
// into what the copy reads (with conv=sync a padded last block grows the
// input). Refused, the file left as it was.
bool resume_into_input(const dd_ctx* ctx) {
    if (ctx->mode != DD_MODE_COPY || !(ctx->flags & DD_F_RESUME) || !ctx->need_in) return false;
    struct stat in {}, out {};
    if (!local_file_of(ctx->in_url, &in) || !local_file_of(ctx->out_url, &out)) return false;
    return in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

// A run that writes its output (a copy, a resume, a sync) whose output
// would write a file the input reads, compared by what the files are: the
// segment of a split set, an extent, a side or cache file, an image onto
// itself. The input has its files open, or has read them, once its open has
// returned (bd_files_of); the output's are named before its open
// (bd_output_files). Refused whether or not the output is cut first: any
// write into the input's set changes what the copy reads, or what it leaves
// behind as the input. Only a plain file copied onto itself through the file
// driver, on both sides, is left to output_cuts_input (written in place with
// conv=notrunc, like dd). *shared gets the name of the file the output
// writes, empty when it is the output's own name.
bool output_in_input_set(const dd_ctx* ctx, uint32_t oflag, char* shared, size_t size) {
    if (!ctx->need_in || (ctx->mode != DD_MODE_COPY && ctx->mode != DD_MODE_SYNC)) return false;
    if (bd_drv_type(ctx->in_dev) == BD_DRV_FILE && bd_open_drv_type(ctx->out_url, oflag) == BD_DRV_FILE) return false;
    struct walk {
        const bd_dev* in;
        const bd_file* out;  // the output's file looked for among the input's
        char own[DD_URL_SIZE];
        char* shared;
        size_t size;
    } w{ctx->in_dev, nullptr, "", shared, size};
    if (url_get_path(ctx->out_url, w.own, sizeof w.own) != 0) w.own[0] = 0;
    static constexpr bd_file_fn same_file = [](void* arg, const bd_file* in) {
        const bd_file* out = static_cast<walk*>(arg)->out;
        return in->dev == out->dev && in->ino == out->ino ? 1 : 0;
    };
    auto input_reads = [](void* arg, const bd_file* out) {
        auto* wk = static_cast<walk*>(arg);
        // A file not there yet is none the input has read.
        wk->out = out;
        if (!out->exists || bd_files_of(wk->in, same_file, wk) == 0) return 0;
        (void)str_safecopy(wk->shared, wk->size, strcmp(out->path, wk->own) == 0 ? "" : out->path);
        return 1;
    };
    return bd_output_files(ctx->out_url, oflag, input_reads, &w) != 0;
}

// Moves the input to the skip offset of the first open.
int skip_input(dd_ctx* ctx, uint64_t ioff) {
    ctx->i_offset = ioff;
    LOG2(LOG2_VERB, "dd_a", "ctx->skip: %lli offset=%lli blocksz=%d\n", static_cast<long long>(ctx->skip),
         static_cast<long long>(ioff), static_cast<int>(ctx->ibs));
    return position_input(ctx);
}

// What the operands alone decide, before the output is opened (the open
// creates it, or empties it): the offsets of skip and seek are checked (any
// number past the range is refused, all ones included: no value of the
// operands has a meaning of its own), and the input is moved to its start,
// where that does not depend on the output's size (a resume starts from
// it). *placed tells whether the input was moved. 0, or a worker result.
int operand_positions(dd_ctx* ctx, bool* placed) {
    *placed = false;
    const bool resume = (ctx->flags & DD_F_RESUME) != 0;
    uint64_t ioff, ooff;
    if (!operand_offsets(ctx, ctx->skip, ctx->seek, &ioff, &ooff)) return DD_FATAL;
    if (resume || !ctx->need_in || ctx->skip == 0) return 0;
    *placed = true;
    return skip_input(ctx, ioff);
}

// Whether the run may set the output's length: cut it at the seek offset,
// or make it as long as that offset on a resume. Only a device whose size
// grows with its writes, opened by this run: the file of a standard stream
// is the shell's, whose length the run leaves as dd does.
bool length_is_ours(const dd_ctx* ctx) {
    const bd_caps* c = bd_caps_of(ctx->out_dev);
    return ctx->need_out && bd_caps_size_type(*c) == BLOCK_SIZE_EXTENSIBLE && !c->std_stream;
}

// Cuts (or extends) the output at `at`: false with the failure logged.
bool cut_output(dd_ctx* ctx, uint64_t at) {
    if (bd_truncate(ctx->out_dev, static_cast<int64_t>(at)) == 0) return true;
    char name[DD_URL_SIZE];
    LOG2(LOG2_ERR, "dd_a", "truncate [%s] error: %s\n", dd_side_name(ctx, ctx->out_dev, name, sizeof name),
         bd_errmsg(ctx->out_dev));
    return false;
}

// Start offsets, truncation and positioning of the first open (the input
// already at its start when `placed`).
int first_positions(dd_ctx* ctx, bool placed) {
    char name[DD_URL_SIZE];
    const bool resume = (ctx->flags & DD_F_RESUME) != 0;
    uint64_t ioff, ooff;
    if (!operand_offsets(ctx, ctx->skip, ctx->seek, &ioff, &ooff)) return DD_FATAL;
    const bool append = ctx->need_out && bd_caps_of(ctx->out_dev)->append;
    // Every write to an output opened for appending lands at its end: a copy
    // given no offset adds behind what it holds.
    if (append && !resume && ooff == 0) {
        ooff = ctx->out_size;
        ctx->seek = ooff;
        ctx->flags |= DD_F_SEEK_BYTES;
    }
    ctx->o_base = ooff;
    if (resume) {
        // The copy without conv=resume cuts the output at its seek offset
        // first: an output an earlier run left short of that offset (it
        // failed before its cut) is made that long, as that copy would
        // have made it, before the copy goes on.
        bool extended = false;
        if (ooff > ctx->out_size && !ctx->notrunc_given && length_is_ours(ctx) && plain_output(ctx, ctx->out_oflag) &&
            !append) {
            if (!cut_output(ctx, ooff)) return DD_FATAL;
            ctx->out_size = ooff;
            extended = true;
        }
        // The same copy goes on behind what the output holds: both offsets
        // are in bytes from here on.
        if (int r = resume_offsets(ctx, &ioff, &ooff, extended); r != 0) return r;
        if (int r = dd_resume_image_steps(ctx); r != 0) return r;
        ctx->skip = ioff;
        ctx->seek = ooff;
        ctx->flags |= DD_F_SKIP_BYTES | DD_F_SEEK_BYTES;
    }
    if (ctx->mode == DD_MODE_COPY && ctx->need_out) record_source(ctx);
    if (append && ooff != ctx->out_size) {
        LOG2(LOG2_ERR, "dd_a", "lseek [%s] offset=%lli error: it is opened for appending: its writes land at its end (%lli)\n",
             dd_side_name(ctx, ctx->out_dev, name, sizeof name), static_cast<long long>(ooff),
             static_cast<long long>(ctx->out_size));
        return DD_FATAL;
    }
    // Without notrunc the output ends at the seek offset (a plain output kept
    // its bytes before it at the open, out_oflag).
    if (ctx->seek != 0 && !(ctx->flags & DD_F_NOTRUNC) && length_is_ours(ctx) && !cut_output(ctx, ooff))
        return DD_FATAL;
    if (ctx->skip != 0 && !placed) {
        int r = skip_input(ctx, ioff);
        if (r != 0) return r;
    }
    if (ctx->seek != 0) {
        ctx->o_offset = ooff;
        LOG2(LOG2_VERB, "dd_a", "ctx->seek: %lli offset=%lli blocksz=%d\n", static_cast<long long>(ctx->seek),
             static_cast<long long>(ooff), static_cast<int>(ctx->obs));
        int r = position_output(ctx);
        if (r != 0) return r;
    }
    return 0;
}

// The digests of the written data cover the copy's whole output from o_base
// on: what the output already holds before `end` (the part a resumed copy
// goes on from) is read back through the output and digested before the run
// writes. Where it cannot be read back, the digests cover only the bytes this
// run writes (digest_part). 0, or DD_STOPPED.
int digest_output_head(dd_ctx* ctx, uint64_t end) {
    if (!ctx->wdigest || end <= ctx->o_base) return 0;
    char name[DD_URL_SIZE];
    dd_side_name(ctx, ctx->out_dev, name, sizeof name);
    auto part_only = [ctx] {
        std::lock_guard<std::mutex> g(ctx->stat_mu);
        dd_digest_reset(ctx->wdigest);
        ctx->digest_part = 1;
    };
    const bd_caps* caps = bd_caps_of(ctx->out_dev);
    if (!caps->positioned || !caps->rereadable) {
        LOG2(LOG2_WARN, "dd_a",
             caps->positioned ? "[%s] cannot be read back: the digests cover only the bytes written by this run\n"
                              : "[%s] is a stream: the digests cover only the bytes written by this run\n",
             name);
        part_only();
        return 0;
    }
    pl_aligned_ptr buf(static_cast<uint8_t*>(pl_aligned_alloc(k_skip_buf, k_page)));
    if (!buf) {
        LOG2(LOG2_ERR, "dd_a", "malloc [%u] fail\n", static_cast<unsigned>(k_skip_buf));
        part_only();
        return 0;
    }
    // A failed read leaves the output's error record as the run found it.
    const verr_info saved = ctx->out_dev->verr;
    for (uint64_t at = ctx->o_base; at < end;) {
        if (dd_stopped(ctx)) {
            part_only();
            return DD_STOPPED;
        }
        const uint64_t want = std::min<uint64_t>(end - at, k_skip_buf);
        // Direct transfers take whole pages; the bytes past `end` are not used.
        const uint64_t len =
            (ctx->flags & DD_F_ODIRECT) ? std::min<uint64_t>(ceil_div(want, k_page) * k_page, k_skip_buf) : want;
        const int64_t n = bd_pread(ctx->out_dev, buf.get(), static_cast<int64_t>(len), static_cast<int64_t>(at));
        if (n <= 0) {
            LOG2(LOG2_WARN, "dd_a",
                 "read [%s] offset=%lli error: %s: the digests cover only the bytes written by this run\n", name,
                 static_cast<long long>(at), n < 0 ? bd_errmsg(ctx->out_dev) : "no data");
            ctx->out_dev->verr = saved;
            part_only();
            return 0;
        }
        const uint64_t got = std::min<uint64_t>(static_cast<uint64_t>(n), want);
        {
            std::lock_guard<std::mutex> g(ctx->stat_mu);
            dd_digest_feed(ctx->wdigest, buf.get(), static_cast<size_t>(got));
        }
        at += got;
    }
    return 0;
}

// How many steps the run takes and where the input's data ends.
void step_count(dd_ctx* ctx) {
    char name[DD_URL_SIZE];
    uint64_t ibs = static_cast<uint64_t>(ctx->ibs);
    bool out_fixed = ctx->need_out && ctx->out_size_type == BLOCK_SIZE_FIXED;
    uint64_t out_left = ctx->out_size > ctx->o_offset ? ctx->out_size - ctx->o_offset : 0;
    if (!(ctx->flags & DD_F_COUNT)) {
        if (ctx->in_size != 0) {
            uint64_t left = ctx->in_size > ctx->i_offset ? ctx->in_size - ctx->i_offset : 0;
            if (ctx->in_size <= ctx->i_offset)
                LOG2(LOG2_WARN, "dd_a", "[%s] skip=%lli is at or past the end of the input (%lli bytes)\n",
                     dd_side_name(ctx, ctx->in_dev, name, sizeof name), static_cast<long long>(ctx->i_offset),
                     static_cast<long long>(ctx->in_size));
            if (ctx->need_out && ctx->out_size_type == BLOCK_SIZE_EXTENSIBLE &&
                (ctx->mode == DD_MODE_COPY || ctx->mode == DD_MODE_SYNC) &&
                bd_extend_test(ctx->out_dev, -1, static_cast<int64_t>(left)) == 1)
                LOG2(LOG2_ERR, "dd_a", "[%s] Warn: Not enough space.\n", dd_side_name(ctx, ctx->out_dev, name, sizeof name));
            // A copy reads its whole range: one that meets the end of an
            // output of fixed size first fails there, as on a full disk.
            if (out_fixed && ctx->mode != DD_MODE_COPY) left = std::min(left, out_left);
            ctx->count = static_cast<int64_t>(ceil_div(left, ibs));
            ctx->in_end = ctx->i_offset + left;
        } else if ((ctx->mode == DD_MODE_DIFF_HASH || ctx->mode == DD_MODE_DIFF_BIN || ctx->mode == DD_MODE_SYNC) &&
                   !ctx->in_stream) {
            // An empty input (or, in a compare, an empty side): nothing to walk.
            ctx->count = 0;
        } else {
            // A copy from a stream goes on to the stream's end, which ends
            // it well wherever it comes; a fixed-size output that is full
            // before then fails it.
            ctx->count = static_cast<int64_t>(DD_ALL);
            if ((out_fixed && ctx->mode != DD_MODE_COPY) || (ctx->mode == DD_MODE_CLEAR && ctx->out_size != 0))
                ctx->count = static_cast<int64_t>(ceil_div(out_left, ibs));
            // A wipe never grows an empty file without end.
            if (ctx->mode == DD_MODE_CLEAR && ctx->out_size == 0 && bd_caps_of(ctx->out_dev)->size_known) {
                LOG2(LOG2_WARN, "dd_a", "[%s] is empty: nothing to wipe without count\n",
                     dd_side_name(ctx, ctx->out_dev, name, sizeof name));
                ctx->count = 0;
            }
        }
    } else if (ctx->mode == DD_MODE_COPY && ctx->out_size_type == BLOCK_SIZE_EXTENSIBLE) {
        uint64_t want;
        if (!__builtin_mul_overflow(ibs, static_cast<uint64_t>(ctx->count), &want) && want <= INT64_MAX &&
            bd_extend_test(ctx->out_dev, -1, static_cast<int64_t>(want)) == 1)
            LOG2(LOG2_ERR, "dd_a", "[%s] Warn: Not enough space\n", dd_side_name(ctx, ctx->out_dev, name, sizeof name));
    }
    if ((ctx->flags & DD_F_RESUME) && ctx->in_size != 0) {
        // The steps earlier runs took.
        ctx->off_count = static_cast<int64_t>(ceil_div(ctx->o_offset - ctx->o_base, ibs));
        if (ctx->count != static_cast<int64_t>(DD_ALL)) ctx->all_count = ctx->count + ctx->off_count;
        LOG2(LOG2_VERB, "dd_a", "all_count=%lli off_count=%lli\n", static_cast<long long>(ctx->all_count),
             static_cast<long long>(ctx->off_count));
    }
    // Compare and sync walk the ranges of both sides.
    if (reads_at_offsets(ctx)) dd_diff_ranges(ctx);
}

}  // namespace

int dd_open_errno(const verr_info* err) {
    LOG2(LOG2_VERB, "dd_a", "ioerr=%d\n", err->code);
    // A closed descriptor (a standard stream closed at the start) is no
    // transient failure either.
    return (err->code == VERR_FILE_NOT_FOUND || err->code == VERR_PATH_NOT_FOUND || err->code == VERR_INVALID_HANDLE)
               ? DD_FATAL
               : DD_ERR_OPEN;
}

namespace {

// Whether packed blocks of `block_len` bytes give exactly the bytes, records
// and digests of the same run without pass-through: nothing changes the data
// on the way, every step is one whole block of the input image, and the run
// starts and ends on block boundaries (or ends where the image ends).
bool pack_fits(const dd_ctx* ctx, uint64_t block_len) {
    const uint32_t transforms = DD_F_SYNC | DD_F_SWAB | DD_F_ST_MD5 | DD_F_ST_SHA1 | DD_F_OBUF;
    if (ctx->mode != DD_MODE_COPY || (ctx->flags & transforms) || ctx->crypt.cipher) return false;
    if (block_len == 0 || ctx->ibs != ctx->obs || static_cast<uint64_t>(ctx->ibs) != block_len) return false;
    if (ctx->in_size == 0 || ctx->in_stream || ctx->i_offset > ctx->in_size) return false;
    uint64_t start = ctx->in_info.vol_start + ctx->i_offset;
    if (start % block_len != 0) return false;
    // Where the reads of the plain run end.
    uint64_t end = ctx->in_size;
    if (ctx->in_end) {
        end = std::min(end, ctx->in_end);
    } else if (ctx->count != static_cast<int64_t>(DD_ALL)) {
        uint64_t want;
        if (!__builtin_mul_overflow(static_cast<uint64_t>(ctx->count), block_len, &want) && want < end - ctx->i_offset)
            end = ctx->i_offset + want;
    }
    if (ctx->need_out && ctx->out_size_type == BLOCK_SIZE_FIXED && ctx->out_size != 0) {
        uint64_t room = ctx->out_size > ctx->o_offset ? ctx->out_size - ctx->o_offset : 0;
        if (room < end - ctx->i_offset) end = ctx->i_offset + room;
    }
    if ((ctx->in_info.vol_start + end) % block_len == 0) return true;
    // A short last block is the image's own last block only when the window
    // reaches the end of the image.
    return end == ctx->in_size && !ctx->in_dev->vol_bounded;
}

// Whether the run is the whole input into an output at the same offsets,
// from their starts or, resumed, from the output's end: no count, skip,
// seek, partition window or output of fixed size. Only the length of its
// steps is then the caller's choice.
bool whole_input(const dd_ctx* ctx) {
    if (ctx->flags & DD_F_COUNT) return false;
    if (ctx->flags & DD_F_RESUME ? ctx->i_offset != ctx->o_offset : ctx->i_offset != 0 || ctx->o_offset != 0)
        return false;
    if (ctx->in_info.vol_start != 0 || ctx->in_dev->vol_bounded || ctx->out_dev->vol_bounded) return false;
    return !(ctx->need_out && ctx->out_size_type == BLOCK_SIZE_FIXED);
}

// A compressed input image copied whole passes its packed blocks through at
// its own block length, whatever the steps asked for: the steps take that
// length when pass-through then fits (nothing transforms or digests the
// data). True when the steps were changed.
bool take_image_blocks(dd_ctx* ctx, uint64_t block_len) {
    if (bd_drv_type(ctx->in_dev) != BD_DRV_KXZ || block_len == static_cast<uint64_t>(ctx->ibs)) return false;
    if (block_len > INT32_MAX / 2 || ctx->ibs != ctx->obs || !whole_input(ctx)) return false;
    const int64_t ibs = ctx->ibs;
    ctx->ibs = ctx->obs = static_cast<int64_t>(block_len);
    if (!pack_fits(ctx, block_len)) {
        ctx->ibs = ctx->obs = ibs;
        return false;
    }
    // The step counts of step_count, in the new steps.
    ctx->count = static_cast<int64_t>(ceil_div(ctx->in_end - ctx->i_offset, block_len));
    if (ctx->flags & DD_F_RESUME) {
        ctx->off_count = static_cast<int64_t>(ceil_div(ctx->out_size, block_len));
        ctx->all_count = ctx->count + ctx->off_count;
    }
    ctx->pack.block_len = block_len;
    ctx->asked_bs = ibs;
    LOG2(LOG2_DBG, "dd_a", "bs=%lld: the image's blocks of %llu bytes pass through\n", static_cast<long long>(ibs),
         static_cast<unsigned long long>(block_len));
    return true;
}

// No pass-through; a new output image takes the block length of the plain run.
int no_pack_mode(dd_ctx* ctx, int first) {
    bd_set_no_pack_mode(ctx->in_dev, ctx->out_dev);
    ctx->pack.on = 0;
    bd_pack_param p{};
    if (first && bd_drv_type(ctx->out_dev) == BD_DRV_KXZ && bd_get_pack_param(ctx->out_dev, &p) == 0 && p.new_image) {
        p.block_len = ctx->pack.block_len;
        p.sector_size = ctx->pack.sector_size;
        if (bd_set_pack_param(ctx->out_dev, &p) != 0) {
            LOG2(LOG2_ERR, "dd_a", "bd_set_best_pack_mode failed\n");
            return -1;
        }
    }
    return 0;
}

// The files the output's first open may make, and whether each was there
// before it: a run whose set-up fails after that open (a cut the file system
// refuses, a refusal of the operands, a failed skip) has written nothing of
// the copy, and a file it made for it is removed again rather than left
// behind empty.
struct new_output {
    char path[2][DD_URL_SIZE];
    bool absent[2];
    int n;
};

void note_new_output(const dd_ctx* ctx, new_output* o) {
    *o = new_output{};
    char path[DD_URL_SIZE];
    if (url_scheme_type(ctx->out_url) != URL_CLASS_FILE || url_get_path(ctx->out_url, path, sizeof path) != 0) return;
    const uint32_t type = bd_open_drv_type(ctx->out_url, OS_PF_RDWR | OS_PF_CREATE);
    if (type != BD_DRV_FILE && type != BD_DRV_KXZ && type != BD_DRV_VMDK2) return;
    // Standard output and the pseudo-files are never made.
    const char* kind = os_file_kind_name(path);
    if (!kind || strcmp(kind, "file") != 0) return;
    auto add = [o](const char* name) {
        struct stat st;
        if (str_safecopy(o->path[o->n], sizeof o->path[o->n], name) != 0) return;
        o->absent[o->n] = lstat(name, &st) != 0 && errno == ENOENT;
        ++o->n;
    };
    add(path);
    // A compressed image keeps its index beside it while it is written.
    char side[DD_URL_SIZE];
    const int32_t n = type == BD_DRV_KXZ ? str_sprintf_s(side, sizeof side, "%s_off", path) : 0;
    if (n > 0 && static_cast<size_t>(n) < sizeof side) add(side);
}

void drop_new_output(dd_ctx* ctx, const new_output& o) {
    bool any = false;
    for (int i = 0; i < o.n; ++i) any = any || o.absent[i];
    if (!any) return;
    // The output is closed first: an image's close may still write its files.
    if (ctx->out_dev) {
        char why[VERR_MSG_SIZE] = "";
        if (bd_close_errtext(ctx->out_dev, why) != 0) LOG2(LOG2_DBG, "dd_a", "close [%s] error: %s\n", ctx->out_shown, why);
        ctx->out_dev = nullptr;
    }
    for (int i = 0; i < o.n; ++i) {
        struct stat st;
        if (!o.absent[i] || lstat(o.path[i], &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (unlink(o.path[i]) == 0)
            LOG2(LOG2_DBG, "dd_a", "[%s] made by this run, which wrote nothing into it: removed\n", o.path[i]);
    }
}

// Notes the output's files before the first open of a run, and removes the
// ones that open made when the first open does not end well.
struct new_output_guard {
    dd_ctx* ctx;
    bool first;
    new_output files{};
    explicit new_output_guard(dd_ctx* c) : ctx(c), first(!c->opened && c->need_out) {
        if (first) note_new_output(ctx, &files);
    }
    ~new_output_guard() {
        if (first && !ctx->opened) drop_new_output(ctx, files);
    }
    new_output_guard(const new_output_guard&) = delete;
    new_output_guard& operator=(const new_output_guard&) = delete;
};

}  // namespace

int dd_pack_mode(dd_ctx* ctx, int first) {
    ctx->pack.sector_size = ctx->in_sector_size;
    // A new image takes the length of the blocks it will be given.
    ctx->pack.block_len = static_cast<uint64_t>(ctx->obs);
    if (first) {
        ctx->pack_fits = 0;
        bd_pack_mode peek = ctx->pack;
        if (!ctx->disable_pack_transport && bd_peek_pack_mode(ctx->in_dev, ctx->out_dev, &peek) == 0 && peek.on)
            ctx->pack_fits = take_image_blocks(ctx, peek.block_len) || pack_fits(ctx, peek.block_len);
    }
    if (!ctx->pack_fits) return no_pack_mode(ctx, first);
    if (bd_set_best_pack_mode(ctx->in_dev, ctx->out_dev, &ctx->pack) != 0) {
        LOG2(LOG2_ERR, "dd_a", "bd_set_best_pack_mode failed\n");
        return -1;
    }
    // The blocks must stay the steps of the run (a re-opened output may
    // disagree): plain data then, with the same step sizes.
    if (ctx->pack.on && ctx->pack.block_len != static_cast<uint64_t>(ctx->ibs)) {
        bd_set_no_pack_mode(ctx->in_dev, ctx->out_dev);
        ctx->pack.on = 0;
    }
    if (ctx->pack.on && first) {
        LOG2(LOG2_DBG, "dd_a", "pack mode start...\n");
        // A packed record may be longer than its block (up to twice).
        uint64_t len = ctx->pack.block_len;
        auto* buf = static_cast<uint8_t*>(pl_aligned_alloc(static_cast<size_t>(len * 2), k_page));
        if (!buf) {
            LOG2(LOG2_ERR, "dd_a", "malloc [%u] fail\n", static_cast<unsigned>(len * 2));
            return -1;
        }
        if (ctx->obuf != ctx->ibuf) pl_aligned_free(ctx->obuf);
        pl_aligned_free(ctx->ibuf);
        ctx->ibuf = ctx->obuf = buf;
        ctx->ibuf_size = len * 2;
    }
    return 0;
}

int dd_init_in_out3(dd_ctx* ctx) {
    char name[DD_URL_SIZE];
    // A first open that fails after it made the output removes that file.
    const new_output_guard made(ctx);
    // Compare and sync refuse a stream before they open it.
    if (!ctx->opened && reads_at_offsets(ctx) && ctx->need_in && names_stream(ctx->in_url, in_oflag(ctx)))
        return refuse_stream(ctx, "if");
    if (ctx->need_in) {
        // Before the first open of the output the run has nothing to
        // finish: a stop may leave the worker in an open that does not
        // come back (a network file that no longer answers).
        const dd_in_step mark(ctx, !ctx->opened, DD_STEP_OPEN);
        int r = open_input(ctx);
        ctx->in_reopen_failed = ctx->opened && r == DD_ERR_OPEN;
        if (r != 0) return r;
    } else {
        ctx->in_size_type = BLOCK_SIZE_UNLIMITED;
    }
    if (ctx->opened) {
        int r = reopen(ctx);
        if (r != 0) return r;
    } else {
        if (ctx->need_in) {
            if (!info_of(ctx, ctx->in_dev, &ctx->in_info)) return DD_FATAL;
            // A directory has no bytes to read: refused before any output is
            // opened (a read of it would only fail).
            if (bd_caps_of(ctx->in_dev)->kind == BD_KIND_DIR) {
                LOG2(LOG2_ERR, "dd_a", "open [%s] error: %s\n", dd_side_name(ctx, ctx->in_dev, name, sizeof name),
                     strerror(EISDIR));
                return DD_ERR_OPEN;
            }
            bd_source_tag(ctx->in_dev, ctx->in_source, sizeof ctx->in_source);
            ctx->in_size_type = ctx->in_info.size_type;
            ctx->in_size = ctx->in_info.size;
            ctx->in_sector_size = ctx->in_info.sector_size;
            ctx->in_stream = !bd_caps_of(ctx->in_dev)->positioned;
            if (reads_at_offsets(ctx) && !readable_at_offsets(ctx->in_dev)) return refuse_stream(ctx, "if");
            char sz[32];
            LOG2(LOG2_DBG, "dd_a", "itype: %d [%s] sector_size=%d info=[%s]\n", static_cast<int>(ctx->in_info.type),
                 ctx->in_info.bd_type, static_cast<int>(ctx->in_sector_size), ctx->in_info.info);
            LOG2(LOG2_DBG, "dd_a", "%s [%s] vol_offset=%lld %lld [%s]\n", dd_side_name(ctx, ctx->in_dev, name, sizeof name),
                 ctx->in_info.info, static_cast<long long>(ctx->in_info.vol_start),
                 static_cast<long long>(ctx->in_size), size_to_text_buf(ctx->in_size, 0, sz, sizeof sz));
            if (ctx->flags & DD_F_BAD_READ) {
                uint64_t chunk = static_cast<uint64_t>(ctx->bad_skip_sectors) * ctx->in_sector_size;
                chunk = std::clamp<uint64_t>(chunk, ctx->in_sector_size, static_cast<uint64_t>(ctx->ibs));
                ctx->bad_chunk = static_cast<uint32_t>(chunk);
                if (ctx->ibs % ctx->in_sector_size != 0) {
                    LOG2(LOG2_ERR, "dd_a", "ibs=%d ibs must be sector_size (%d) aligned\n", static_cast<int>(ctx->ibs),
                         static_cast<int>(ctx->in_sector_size));
                    return DD_FATAL;
                }
            }
        }
        bool placed = false;
        if (int r = operand_positions(ctx, &placed); r != 0) return r;
        // A run stopped before its output was opened leaves it untouched.
        if (ctx->need_out && dd_stopped(ctx)) return DD_STOPPED;
        if (ctx->need_out) {
            ctx->out_oflag = out_oflag(ctx);
            if (reads_at_offsets(ctx) && names_stream(ctx->out_url, ctx->out_oflag)) return refuse_stream(ctx, "of");
            if (written_in_order_image(ctx, ctx->out_oflag)) {
                LOG2(LOG2_ERR, "dd_a",
                     "[of] is a %s image, written in order and never rewritten in place: %s needs an output it can "
                     "write at any offset; it is left as it was\n",
                     bd_open_drv_type(ctx->out_url, ctx->out_oflag) == BD_DRV_KXZ ? "\".kxz\"" : "VMDK",
                     ctx->mode == DD_MODE_SYNC ? "sync_mode" : "clear_mode");
                return DD_FATAL;
            }
            if (uncuttable_image(ctx, ctx->out_oflag)) {
                LOG2(LOG2_ERR, "dd_a", "truncate [%s] error: %s\n", ctx->out_shown,
                     "an image output cannot be cut at the seek offset: it is left as it was");
                return DD_FATAL;
            }
            char shared[DD_URL_SIZE];
            if (output_in_input_set(ctx, ctx->out_oflag, shared, sizeof shared)) {
                LOG2(LOG2_ERR, "dd_a",
                     "open [%s] error: it is the input's own file (the input reads %s%s%s), which the %s would "
                     "overwrite before reading it: it is left as it was\n",
                     ctx->out_shown, shared[0] ? "[" : "it", shared, shared[0] ? "], which the output writes" : "",
                     ctx->mode == DD_MODE_SYNC ? "sync" : "copy");
                return DD_FATAL;
            }
            if (output_cuts_input(ctx, ctx->out_oflag)) {
                LOG2(LOG2_ERR, "dd_a", "open [%s] error: %s\n", ctx->out_shown,
                     "it is the input's own file, which the copy would cut before reading it: it is left as it was "
                     "(conv=notrunc writes into it without cutting it)");
                return DD_FATAL;
            }
            if (resume_into_input(ctx)) {
                LOG2(LOG2_ERR, "dd_a", "open [%s] error: %s\n", ctx->out_shown,
                     "it is the input's own file: conv=resume would write into the file it reads, whose length "
                     "tells nothing of how far a copy went; it is left as it was");
                return DD_FATAL;
            }
            if (seek_into_vmdk(ctx, ctx->out_oflag)) {
                LOG2(LOG2_ERR, "dd_a", "lseek [%s] error: %s\n", ctx->out_shown,
                     "a VMDK image output is written from its start: it is left as it was");
                return DD_FATAL;
            }
            if (ctx->mode == DD_MODE_COPY && (ctx->flags & DD_F_RESUME) &&
                bd_open_drv_type(ctx->out_url, ctx->out_oflag) == BD_DRV_KXI) {
                refuse_fixed_resume(ctx->out_shown, "a cache device is as long as its base");
                return DD_FATAL;
            }
            if (ctx->mode == DD_MODE_COPY) {
                // An image output that holds its size (a VMDK) holds the
                // input from the skip offset on: sized for the whole input,
                // a copy with skip= never reached the image's end and left
                // it unfinished. A range that is empty sizes it 0, which such
                // an image refuses at its open (it holds at least a byte),
                // as for an empty input. A count is left out: an image cut
                // short by one is the unfinished image a resume goes on with.
                uint64_t ioff = 0, ooff = 0;
                uint64_t len = ctx->in_size;
                if (operand_offsets(ctx, ctx->skip, ctx->seek, &ioff, &ooff) && ioff > 0 && ctx->in_size > 0)
                    len = ioff < ctx->in_size ? ctx->in_size - ioff : 0;
                // conv=sync pads the last, short block: the image holds it
                // padded, as a file would.
                const uint64_t ibs = static_cast<uint64_t>(ctx->ibs);
                if ((ctx->flags & DD_F_SYNC) && ibs > 0 && len % ibs != 0) len += ibs - len % ibs;
                url_set_query_int64(ctx->out_url, "fsize", static_cast<int64_t>(len));
                ctx->out_image_len = len;
                url_set_query_int(ctx->out_url, "sector_size", static_cast<int32_t>(ctx->in_sector_size));
            }
            if (open_output(ctx, ctx->out_oflag) != 0) return DD_FATAL;
            if (!info_of(ctx, ctx->out_dev, &ctx->out_info)) return DD_FATAL;
            ctx->out_size_type = ctx->out_info.size_type;
            ctx->out_size = ctx->out_info.size;
            ctx->out_sector_size = ctx->out_info.sector_size;
            // Sync and wipe write at offsets of their own, and sync cuts the
            // output at its end: standard output is never cut, and an output
            // opened for appending takes every write at its end. Each is
            // refused for what it is (a compare opens a directory, which has
            // no bytes to compare).
            const bd_caps* oc = bd_caps_of(ctx->out_dev);
            if (oc->kind == BD_KIND_DIR) {
                LOG2(LOG2_ERR, "dd_a", "open [%s] error: %s\n", ctx->out_shown, strerror(EISDIR));
                return DD_FATAL;
            }
            if (ctx->mode == DD_MODE_SYNC && oc->std_stream && oc->positioned) {
                LOG2(LOG2_ERR, "dd_a",
                     "[of] is standard output, which is never cut: sync_mode cuts its output where the input ends "
                     "(name the file with of=)\n");
                return DD_FATAL;
            }
            if (reads_at_offsets(ctx) && !readable_at_offsets(ctx->out_dev)) return refuse_stream(ctx, "of");
            if ((ctx->mode == DD_MODE_SYNC || ctx->mode == DD_MODE_CLEAR) && oc->append) {
                LOG2(LOG2_ERR, "dd_a", "[of] is opened for appending: %s needs an output it can write at any offset\n",
                     ctx->mode == DD_MODE_SYNC ? "sync_mode" : "clear_mode");
                return DD_FATAL;
            }
            if (ctx->confirm_text_hook || ctx->confirm_hook) {
                char text[DD_URL_SIZE + 256];
                char sz[32];
                int refuse;
                if (ctx->confirm_text_hook) {
                    str_sprintf_s(text, sizeof text, "%s [%s] [%s]", dd_side_name(ctx, ctx->out_dev, name, sizeof name),
                                  ctx->out_info.info, size_to_text_buf(ctx->out_size, 0, sz, sizeof sz));
                    refuse = ctx->confirm_text_hook(ctx->confirm_arg, text);
                } else {
                    dd_confirm c{ctx->in_url, ctx->out_url, ctx->in_size, ctx->out_size};
                    refuse = ctx->confirm_hook(ctx->confirm_arg, &c);
                }
                if (refuse) return DD_REFUSED;
            }
            if (ctx->mode == DD_MODE_CLEAR && init_pattern(ctx) != 0) return DD_FATAL;
        }
        int r = first_positions(ctx, placed);
        // A resume with nothing left to copy still tells the digests of the output.
        if (r == 0 || (r == DD_NO_DATA && (ctx->flags & DD_F_RESUME))) {
            const uint64_t end = r == 0 ? ctx->o_offset : ctx->out_size;
            if (int d = digest_output_head(ctx, end); d != 0) return d;
            // The reads leave the output where the run writes next.
            if (r == 0 && end > ctx->o_base && ctx->wdigest) r = position_output(ctx);
        }
        if (r != 0) return r;
    }

    if (ctx->need_in) {
        int r = ctx->in_stream ? 0 : check_offset(ctx, ctx->in_dev, ctx->i_offset, "i_offset");
        if (r != 0) return r;
    }
    if (ctx->need_out) {
        int64_t size = bd_size(ctx->out_dev);
        if (size < 0) {
            LOG2(LOG2_ERR, "dd_a", "size [%s] error: %s\n", dd_side_name(ctx, ctx->out_dev, name, sizeof name),
                 bd_errmsg(ctx->out_dev));
            return DD_FATAL;
        }
        ctx->out_size = static_cast<uint64_t>(size);
        int r = bd_caps_of(ctx->out_dev)->positioned ? check_offset(ctx, ctx->out_dev, ctx->o_offset, "o_offset") : 0;
        if (r != 0) return r;
    }
    if (int r = dd_modes_open_both(ctx); r != 0) return r;
    if (ctx->opened) return 0;

    if (ctx->need_in && ctx->mode != DD_MODE_CLEAR)
        device_line("in", ctx->in_info, ctx->in_size, ctx->i_offset, ctx->in_sector_size);
    if (ctx->need_out && ctx->mode != DD_MODE_HASH && ctx->mode != DD_MODE_BCOUNT)
        device_line("out", ctx->out_info, ctx->out_size, ctx->o_offset, ctx->out_sector_size);
    step_count(ctx);
    // Pass-through is decided once the run's steps are known.
    if (ctx->mode == DD_MODE_COPY && dd_pack_mode(ctx, 1) != 0) return DD_FATAL;
    ctx->opened = 1;
    return 0;
}
