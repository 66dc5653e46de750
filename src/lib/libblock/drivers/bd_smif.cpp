// The "smif" driver: images read through the image libraries, read-only.
#include "libblock/drivers/bd_smif.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libblock/bd.h"
#include "libblock/bd_priv.h"
#include "libblock/drivers/bd_img.h"
#include "libimgcheck/ewf.h"
#include "libimgcheck/img_format.h"
#include "libpal/memory/pl_mem.h"
#include "libpal/network/url.h"
#include "liblog/log2.h"

namespace {

// The libraries' read access.
constexpr int k_access_read = 1;
// The glob guesses the EWF format from the name.
constexpr uint8_t k_ewf_format_any = 0;

uint8_t g_state;  // 0 not tried, 1 loaded, 2 failed

// The image checks name the libraries by the module ids.
static_assert(SMIF_VMDK == static_cast<uint32_t>(img_lib::vmdk) && SMIF_VHDI == static_cast<uint32_t>(img_lib::vhdi) &&
              SMIF_EWF == static_cast<uint32_t>(img_lib::ewf) && SMIF_SMRAW == static_cast<uint32_t>(img_lib::smraw) &&
              SMIF_QCOW == static_cast<uint32_t>(img_lib::qcow));

struct smif_handle {
    void* lib;  // nothing for an empty disk, which the library never opens
    const smif_module* module;
    uint64_t pos;  // absolute: the window start included
    uint32_t bytes_per_sector;  // the unit of the library's checksum error ranges
    img_file* file;  // the image file, as its checks and reader read it
    const img_format* format;
    void* reader;  // the format's own reader (with the library for what it leaves to it), or nothing
};

// The error object of one library call; each new call, and the end of the
// scope, frees the previous one.
struct lib_error {
    const smif_module* m;
    void* e = nullptr;
    explicit lib_error(const smif_module* module) : m(module) {}
    ~lib_error() { reset(); }
    lib_error(const lib_error&) = delete;
    lib_error& operator=(const lib_error&) = delete;
    void reset() {
        if (e && m->error_free) m->error_free(&e);
        e = nullptr;
    }
    void** out() {
        reset();
        return &e;
    }
};

// A library failure into the device's record: the backtrace to the log, and
// code -1 with the library's message after its first ":" (what when the
// library gives no message), behind "the <kind> image cannot be read: "
// when kind is given (a refused open).
void report(bd_dev* dev, const smif_module* m, void* e, const char* what, const char* kind = nullptr) {
    if (e && m->error_backtrace_sprint) {
        char trace[8192] = "";
        if (m->error_backtrace_sprint(e, trace, sizeof trace) > 0) {
            trace[sizeof trace - 1] = 0;
            LOG2(LOG2_DBG, "block2", "%s\n", trace);
        }
    }
    char text[4096] = "";
    if (!e || !m->error_sprint || m->error_sprint(e, text, sizeof text) <= 0) text[0] = 0;
    text[sizeof text - 1] = 0;
    const char* colon = strchr(text, ':');
    const char* shown = colon ? colon + 1 : text;
    while (*shown == ' ') ++shown;
    if (!*shown) shown = what;
    if (kind)
        BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "the %s image cannot be read: %s", kind, shown);
    else
        BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "%s", shown);
}

// The names of every kind, whether or not its library is installed.
constexpr const char* k_suffixes = ".000;.001;.vmdk;.vhd;.vhdx;.s01;.e01;.ex01;.l01;.lx01;.qcow;.qcow2;.qcow3";

int smif_probe(const char* url, uint32_t, void*) { return url_local_path_ends_with(url, k_suffixes) ? 0 : -1; }

// A file of the image's set other than the one named, before the library
// opens it: refused when it is a stream (its open would wait for a writer),
// else stated as the device's file. 0, or -1 with dev's error record filled.
int take_other_file(bd_dev* dev, const char* path) {
    if (bd_image_file_check(path, false, false, &dev->verr) != 0) return -1;
    return bd_add_file(dev, path);
}

// The set's files the glob found: each checked and stated. 0, or -1 with
// dev's error record filled.
int take_set(bd_dev* dev, const char* named, char* const* names, int count) {
    for (int i = 0; i < count; ++i)
        if (strcmp(names[i], named) != 0 && take_other_file(dev, names[i]) != 0) return -1;
    return 0;
}

// Opens the library's handle on the path (the whole set of files for split
// raw and EWF); the log text of the failed step, or nothing. A set the
// format's check refuses, or one of whose files is a stream, fails with its
// reason in dev's error record and *refused set.
const char* open_lib(bd_dev* dev, const smif_module* m, const img_format* format, void* lib, const char* path,
                     lib_error& err, bool* refused) {
    if (m->id == SMIF_SMRAW || m->id == SMIF_EWF) {
        char** names = nullptr;
        int count = 0;
        bool ewf = m->id == SMIF_EWF;
        int rc = ewf ? m->glob_format(path, strlen(path), k_ewf_format_any, &names, &count, err.out())
                     : m->glob(path, strlen(path), &names, &count, err.out());
        if (rc != 1 && ewf) {
            // The library's text names no reason a user can act on.
            err.reset();
            ewf_glob_refused(path, &dev->verr);
            *refused = true;
            return "ewf_glob failed\n";
        }
        if (rc != 1) return "smraw_glob failed\n";
        lib_error free_err(m);
        // The files are stated (none a stream) before the set's check reads them.
        if (take_set(dev, path, names, count) != 0 ||
            (format->check_set && count > 0 && format->check_set(names, count, &dev->verr) != 0)) {
            err.reset();
            m->glob_free(names, count, free_err.out());
            *refused = true;
            return "the set's check failed\n";
        }
        rc = m->open_list(lib, names, count, k_access_read, err.out());
        m->glob_free(names, count, free_err.out());
        return rc == 1 ? nullptr : "handle_glob_open failed\n";
    }
    return m->open(lib, path, k_access_read, err.out()) == 1 ? nullptr : "handle_open failed\n";
}

// Closes the reader, the file and the library's handle, when there are
// ones, and frees h.
void drop_handle(smif_handle* h) {
    const smif_module* m = h->module;
    if (h->reader) h->format->close(h->reader);
    img_file_close(h->file);
    if (h->lib) {
        lib_error ignored(m);
        m->close(h->lib, ignored.out());
        m->free(&h->lib, ignored.out());
    }
    pl_free(h);
}

// Opens the library's handle on the image and asks it the disk's size and
// sector size: 0; or -1 with dev's error record filled (the library's
// message, or the refusal of the format's check of a set of files) and no
// library handle left.
int open_library(bd_dev* dev, smif_handle* h, const char* path, img_disk* disk) {
    const smif_module* m = h->module;
    lib_error err(m);
    const char* failed = nullptr;
    bool opened = false;
    bool refused = false;
    if (m->initialize(&h->lib, err.out()) != 1 || !h->lib) {
        failed = "handle_init failed\n";
    } else if ((failed = open_lib(dev, m, h->format, h->lib, path, err, &refused)) == nullptr) {
        opened = true;
        if (m->get_media_size(h->lib, &disk->size, err.out()) != 1) {
            failed = "handle_msize failed\n";
        } else if (disk->size > static_cast<uint64_t>(INT64_MAX)) {
            err.reset();
            failed = "handle_msize failed\n";
        } else if (m->id == SMIF_VMDK) {
            if (m->open_extent_data_files(h->lib, err.out()) != 1) failed = "handle_openex failed\n";
        } else if (m->id != SMIF_SMRAW && m->get_bytes_per_sector) {
            // The name's sector_size= wins over the library's, as for every
            // other device: a partition table is read in the sectors it was
            // written for, and the library's unit still counts its checksum
            // error ranges.
            if (m->get_bytes_per_sector(h->lib, &disk->sector_size, err.out()) != 1)
                failed = "handle_byte_sector failed\n";
            else if (dev->sector_size == 0)
                dev->sector_size = static_cast<int32_t>(disk->sector_size);
            h->bytes_per_sector = disk->sector_size;
        }
    }
    if (!failed) return 0;
    LOG2(LOG2_DBG, "block2", "%s", failed);
    if (!refused) {
        // The step's name without its line break stands in for a library without a message.
        char what[64];
        size_t n = strcspn(failed, "\n");
        memcpy(what, failed, n);
        what[n] = 0;
        report(dev, m, err.e, what, h->format->name);
    }
    if (h->lib) {
        lib_error ignored(m);
        // A handle that never opened is only freed.
        if (opened) m->close(h->lib, ignored.out());
        m->free(&h->lib, ignored.out());
        h->lib = nullptr;
    }
    return -1;
}

// The handle of the image at path: its format recognised by its content,
// checked before its library opens it and after, and read by the library,
// by a reader of kxdd's own, or by nobody for an empty disk; nothing with
// dev's error record filled.
smif_handle* open_image(bd_dev* dev, const char* path) {
    auto* h = static_cast<smif_handle*>(pl_zalloc(sizeof(smif_handle)));
    if (!h) {
        BD_SET_ERR(dev, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    // The image's record is its file's; the other files its library opens
    // (a VMDK descriptor's extents) are checked and stated before it does.
    h->file = img_file_open(path, &dev->verr);
    if (h->file && bd_take_image_file(dev, path, img_file_handle(h->file)) != 0) {
        drop_handle(h);
        return nullptr;
    }
    if (h->file) h->format = img_recognise(h->file, path, &dev->verr);
    auto take_other = [](void* d, const char* other) { return take_other_file(static_cast<bd_dev*>(d), other); };
    if (h->format && h->format->other_files && h->format->other_files(h->file, take_other, dev) != 0) {
        drop_handle(h);
        return nullptr;
    }
    // The library of what the file holds, whatever its name says.
    if (h->format) h->module = smif_module_by_id(static_cast<uint32_t>(h->format->lib));
    if (h->format && !h->module) BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "libyal drv init failed\n");
    img_before before = h->module && h->format->before ? h->format->before(h->file, &dev->verr) : img_before::open;
    if (!h->module || before == img_before::refused) {
        drop_handle(h);
        return nullptr;
    }
    if (before == img_before::empty) {
        LOG2(LOG2_DBG, "block2", "%s [%s]: an empty disk, read without the library\n", h->module->name, path);
        dev->fsize = 0;
        return h;
    }
    img_disk disk{};
    if (open_library(dev, h, path, &disk) != 0 ||
        (h->format->after && h->format->after(h->file, disk, &h->reader, &dev->verr) != 0)) {
        drop_handle(h);
        return nullptr;
    }
    if (!h->reader) LOG2(LOG2_DBG, "block2", "%s [%s]: read through the library\n", h->module->name, path);
    dev->fsize = static_cast<int64_t>(disk.size);
    return h;
}

void* smif_open(const char* url, bd_open_ctx* ctx) {
    bd_dev* dev = ctx->dev;
    if ((ctx->oflag & OS_PF_ACCESS_MASK) != OS_PF_RDONLY) {
        BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "Only read-only operations are supported");
        return nullptr;
    }
    if (g_state == 2) {
        BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "libyal init failed\n");
        return nullptr;
    }
    char path[URL_PART_SIZE];
    if (!bd_img_local_path(url, path, sizeof path)) {
        BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        return nullptr;
    }
    // No library of the kinds the name may be: the file is not read.
    if (!smif_module_find(path)) {
        BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "libyal drv init failed\n");
        return nullptr;
    }
    // A stream is not opened: the image is read at offsets of its own.
    if (bd_image_file_check(path, true, false, &dev->verr) != 0) return nullptr;
    smif_handle* h = open_image(dev, path);
    if (h) h->pos = dev->vol.vol_start;
    return h;
}

int smif_close(void* handle) {
    drop_handle(static_cast<smif_handle*>(handle));
    return 0;
}

// A read that the library delivered although part of it failed its stored
// checksum: the range is damaged data, a media error for the caller. 0 when
// the range [pos, pos + len) is clean.
int check_damage(bd_dev* dev, const smif_handle* h, int64_t pos, int64_t len) {
    const smif_module* m = h->module;
    if (!m->get_number_of_checksum_errors || len <= 0) return 0;
    lib_error err(m);
    uint32_t count = 0;
    if (m->get_number_of_checksum_errors(h->lib, &count, err.out()) != 1) count = 0;
    uint64_t unit = h->bytes_per_sector ? h->bytes_per_sector : 512;
    uint64_t from = static_cast<uint64_t>(pos);
    uint64_t to = from + static_cast<uint64_t>(len);
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t start = 0;
        uint64_t sectors = 0;
        if (m->get_checksum_error(h->lib, i, &start, &sectors, err.out()) != 1) continue;
        uint64_t a = start * unit;
        uint64_t b = a + sectors * unit;
        if (a < to && b > from) {
            BD_SET_ERR(dev, VERR_DEV_IO_CRC, "damaged image data: %llu sectors from sector %llu fail their checksum",
                       static_cast<unsigned long long>(sectors), static_cast<unsigned long long>(start));
            return -1;
        }
    }
    return 0;
}

// The text of the innermost line of the library's backtrace (the step that
// failed first, such as "unable to read compressed grain data."), after its
// function's name; empty when there is none.
void innermost(const smif_module* m, void* e, char* out, size_t size) {
    out[0] = 0;
    char trace[8192] = "";
    if (!e || !m->error_backtrace_sprint || m->error_backtrace_sprint(e, trace, sizeof trace) <= 0) return;
    trace[sizeof trace - 1] = 0;
    size_t len = strcspn(trace, "\n");
    trace[len] = 0;
    const char* colon = strstr(trace, ": ");
    const char* text = colon ? colon + 2 : trace;
    size_t n = strlen(text);
    if (n >= size) n = size - 1;
    memcpy(out, text, n);
    out[n] = 0;
}

// How far past where the library stopped in a file a read error is looked
// for: its largest piece (a QCOW cluster, a grain, a chunk) is read whole.
constexpr int64_t k_probe_least = 2 << 20;
constexpr size_t k_probe_piece = 64 << 10;

struct file_match {
    uint64_t dev;
    uint64_t ino;
    bool found;
};

// Whether the file (dev, ino) is one of the device's.
bool is_image_file(const bd_dev* dev, uint64_t st_dev, uint64_t st_ino) {
    file_match m{st_dev, st_ino, false};
    bd_files_of(dev, [](void* arg, const bd_file* f) {
        auto* want = static_cast<file_match*>(arg);
        if (f->dev == want->dev && f->ino == want->ino) want->found = true;
        return want->found ? 1 : 0;
    }, &m);
    return m.found;
}

// Whether a read of the file at fd fails with EIO within len bytes from off.
bool fails_with_eio(int fd, int64_t off, int64_t len, void* buf) {
    while (len > 0) {
        size_t want = static_cast<size_t>(std::min<int64_t>(len, static_cast<int64_t>(k_probe_piece)));
        ssize_t got = pread(fd, buf, want, off);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno == EIO;
        }
        if (got == 0) return false;
        off += got;
        len -= got;
    }
    return false;
}

// Whether an I/O error of one of the image's files made the library's read
// of n bytes fail. The libraries keep no system error in their errors, and
// a read that stops short in front of an unreadable stretch (as a file does
// before the read that fails with EIO) is only a short read to them. They
// read their files at the file position (read after a seek), so each open
// descriptor of an image file stands where the library's last read of it
// stopped: a read from there, over the largest piece the library reads
// whole, meets the same I/O error.
bool image_file_failed(const bd_dev* dev, int64_t n) {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return false;
    void* buf = pl_malloc(k_probe_piece);
    bool failed = false;
    const int own = dirfd(d);
    while (buf && !failed) {
        const dirent* e = readdir(d);
        if (!e) break;
        char* end = nullptr;
        long fd = strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end || fd == own) continue;
        struct stat st {};
        if (fstat(static_cast<int>(fd), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) continue;
        if (!is_image_file(dev, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino))) continue;
        off_t at = lseek(static_cast<int>(fd), 0, SEEK_CUR);
        if (at < 0) continue;
        failed = fails_with_eio(static_cast<int>(fd), at, std::max(n, k_probe_least), buf);
    }
    pl_free(buf);
    closedir(d);
    return failed;
}

// A failed read of the library into the device's record. An I/O error of
// one of the image's files (errno EIO after the read, cleared before it, or
// one found where the library stopped) is an unreadable stretch of the
// disk, a media error like a bad sector of a plain file, so that a re-read
// in smaller pieces fills only what stays unreadable. Otherwise, a failure
// without any system error is damage the library found in the image (a
// compressed grain that does not inflate, a table it cannot take), which
// reads the same at every try; any other system error (a file whose device
// went away) is left to the retries.
void read_failed(bd_dev* dev, const smif_handle* h, void* e, int sys, int64_t n) {
    const smif_module* m = h->module;
    report(dev, m, e, "read failed");
    if (sys == EIO || image_file_failed(dev, n)) {
        BD_SET_ERR(dev, VERR_DEV_IO_ERROR, "%s", os_errno_str(EIO));
    } else if (sys == 0) {
        char why[1024];
        innermost(m, e, why, sizeof why);
        BD_SET_ERR(dev, VERR_INVALID_FILE_HEAD, "the %s image's data cannot be read: %s", h->format->name,
                   why[0] ? why : "the library gives no reason");
    }
}

// Reads n bytes at pos through the library: the bytes read, or -1 with the
// device's error record filled.
int64_t lib_read(bd_dev* dev, const smif_handle* h, void* buf, int64_t n, int64_t pos) {
    const smif_module* m = h->module;
    lib_error err(m);
    errno = 0;
    ssize_t got = m->read_buffer_at_offset(h->lib, buf, static_cast<size_t>(n), pos, err.out());
    const int sys = errno;
    if (got < 0 || got > n) {
        read_failed(dev, h, err.e, got < 0 ? sys : 0, n);
        // A chunk whose read failed (an I/O error in its segment file) is
        // counted among the checksum errors and handed out once; a later
        // read of a part of it through the same handle fails with an error
        // of the library's own ("missing chunk data"). It is the same damaged
        // data, a media error like the first read's, so that a re-read in
        // smaller pieces fills only those sectors.
        if (got < 0) check_damage(dev, h, pos, n);
        return -1;
    }
    if (check_damage(dev, h, pos, got) != 0) return -1;
    return got;
}

struct lib_read_ctx {
    bd_dev* dev;
    const smif_handle* h;
};

int64_t lib_read_for(void* ctx, void* buf, int64_t n, int64_t pos) {
    auto* c = static_cast<lib_read_ctx*>(ctx);
    return lib_read(c->dev, c->h, buf, n, pos);
}

int64_t smif_read(bd_dev* dev, void* handle, int64_t off, void* buf, int64_t len) {
    auto* h = static_cast<smif_handle*>(handle);
    int64_t pos = bd_img_read_pos(dev, off, h->pos);
    if (pos < 0) return -1;
    // Never past the media's end: the libraries differ in what they do there.
    int64_t n = bd_img_read_len(dev, pos, len);
    if (n == 0) return 0;
    int64_t got = -1;
    if (h->reader) {
        lib_read_ctx ctx{dev, h};
        got = h->format->read(h->reader, buf, n, pos, {.read = &lib_read_for, .ctx = &ctx}, &dev->verr);
    } else {
        got = lib_read(dev, h, buf, n, pos);
    }
    if (got < 0) return -1;
    h->pos = static_cast<uint64_t>(pos + got);
    return got;
}

int64_t smif_write(bd_dev* dev, void*, int64_t, const void*, int64_t) {
    bd_img_not_supported(dev);
    return -1;
}

int64_t smif_size(bd_dev* dev, void*) { return bd_img_size(dev); }

int smif_ioctl(bd_dev* dev, void* handle, int32_t cmd, void* arg, int64_t arglen) {
    auto* h = static_cast<smif_handle*>(handle);
    return bd_img_ioctl(dev, &h->pos, h->module->name, cmd, arg, arglen);
}

bd_drv g_smif_drv = {.type = BD_DRV_SMIF, .name = "smif", .support_exts = "",
                     .bdrv_probe = &smif_probe, .bdrv_open = &smif_open, .bdrv_close = &smif_close,
                     .bdrv_pread = &smif_read, .bdrv_pwrite = &smif_write,
                     .bdrv_size = &smif_size, .bdrv_ioctl = &smif_ioctl, .bdrv_writes = &bd_img_writes};

}  // namespace

bd_drv* bdrv_smif_register() {
    if (g_state == 0) g_state = libyal_smif_init() == 0 ? 1 : 2;
    bd_drv_add(&g_smif_drv);
    return &g_smif_drv;
}

void bdrv_smif_exit() {}

int bdrv_smif_reload(const char* const files[SMIF_MODULES]) {
    smif_module_clear();
    int rc = libyal_smif_init_files(files);
    g_state = rc == 0 ? 1 : 2;
    return rc;
}

uint8_t bdrv_smif_state() { return g_state; }
