// The "smif" driver: images read through the image libraries, read-only.
#include "libblock/drivers/bd_smif.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <string_view>

#include "libblock/bd.h"
#include "libblock/drivers/bd_img.h"
#include "libblock/bd_priv.h"
#include "libblock/checks/bd_qcow.h"
#include "libblock/checks/bd_vhd.h"
#include "libblock/checks/bd_vhdx.h"
#include "libblock/checks/bd_vmdk.h"
#include "libpal/memory/pl_mem.h"
#include "libpal/network/url.h"
#include "libpal/os/os_fileutil.h"
#include "libpal/string/str_safe.h"
#include "liblog/log2.h"

namespace {

// The libraries' read access.
constexpr int k_access_read = 1;
// The glob guesses the EWF format from the name.
constexpr uint8_t k_ewf_format_any = 0;

uint8_t g_state;  // 0 not tried, 1 loaded, 2 failed

struct smif_handle {
    void* lib;
    const smif_module* module;
    uint64_t pos;  // absolute: the window start included
    uint32_t bytes_per_sector;  // the unit of the library's checksum error ranges
    vhd_dyn* vhd;  // a dynamic VHD read from its file, not through the library
    qcow_img* qcow;  // a QCOW2 image read from its file, but for what it leaves to the library
    vmdk_img* vmdk;  // the zeroed grains of a VMDK image, read as zero bytes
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
// library gives no message).
void report(bd_dev* dev, const smif_module* m, void* e, const char* what) {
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
    BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "%s", shown);
}

// The names of every kind, whether or not its library is installed.
constexpr const char* k_suffixes = ".000;.001;.vmdk;.vhd;.vhdx;.s01;.e01;.ex01;.l01;.lx01;.qcow;.qcow2;.qcow3";

int smif_probe(const char* url, uint32_t, void*) { return url_local_path_ends_with(url, k_suffixes) ? 0 : -1; }

// The first segment missing from a split raw set whose names the glob found
// up to last (a name ending in digits): when the folder holds a later
// segment of the same numbering, the set has a gap there and the library
// would end the disk at last. True with the missing name into missing.
bool smraw_gap(const char* last, char* missing, size_t size) {
    std::string_view name = last;
    size_t digits = 0;
    while (digits < name.size() && digits < 18 && name[name.size() - 1 - digits] >= '0' &&
           name[name.size() - 1 - digits] <= '9')
        ++digits;
    if (digits == 0) return false;
    std::string_view prefix = name.substr(0, name.size() - digits);
    uint64_t number = 0;
    for (char c : name.substr(prefix.size())) number = number * 10 + static_cast<uint64_t>(c - '0');
    size_t slash = prefix.rfind('/');
    std::string_view folder = slash == std::string_view::npos ? std::string_view(".") : prefix.substr(0, slash + 1);
    std::string_view stem = slash == std::string_view::npos ? prefix : prefix.substr(slash + 1);
    char folder_z[URL_PART_SIZE];
    if (folder.size() >= sizeof folder_z) return false;
    memcpy(folder_z, folder.data(), folder.size());
    folder_z[folder.size()] = 0;
    os_dir* dir = os_dir_open(folder_z);
    if (!dir) return false;
    bool later = false;
    while (const os_dir_entry* e = os_dir_read(dir)) {
        std::string_view n = e->name;
        if (n.size() != stem.size() + digits || n.substr(0, stem.size()) != stem) continue;
        uint64_t v = 0;
        bool numeric = true;
        for (char c : n.substr(stem.size())) {
            numeric = numeric && c >= '0' && c <= '9';
            v = v * 10 + static_cast<uint64_t>(c - '0');
        }
        if (numeric && v > number) {
            later = true;
            break;
        }
    }
    os_dir_close(dir);
    if (!later) return false;
    str_sprintf_s(missing, size, "%.*s%0*llu", static_cast<int>(prefix.size()), prefix.data(), static_cast<int>(digits),
                  static_cast<unsigned long long>(number + 1));
    return true;
}

// Opens the library's handle on the path (the whole set of files for split
// raw and EWF); the log text of the failed step, or nothing. A split raw
// set with a gap in its numbering fails with the missing name in gap.
const char* open_lib(const smif_module* m, void* lib, const char* path, lib_error& err, char* gap, size_t gap_size) {
    if (m->id == SMIF_SMRAW || m->id == SMIF_EWF) {
        char** names = nullptr;
        int count = 0;
        bool ewf = m->id == SMIF_EWF;
        int rc = ewf ? m->glob_format(path, strlen(path), k_ewf_format_any, &names, &count, err.out())
                     : m->glob(path, strlen(path), &names, &count, err.out());
        if (rc != 1) return ewf ? "ewf_glob failed\n" : "smraw_glob failed\n";
        lib_error free_err(m);
        if (!ewf && count > 0 && smraw_gap(names[count - 1], gap, gap_size)) {
            err.reset();
            m->glob_free(names, count, free_err.out());
            return "smraw_glob found a gap\n";
        }
        rc = m->open_list(lib, names, count, k_access_read, err.out());
        m->glob_free(names, count, free_err.out());
        return rc == 1 ? nullptr : "handle_glob_open failed\n";
    }
    return m->open(lib, path, k_access_read, err.out()) == 1 ? nullptr : "handle_open failed\n";
}

// Closes and frees the library's handle, when there is one, and frees h.
void drop_handle(smif_handle* h) {
    const smif_module* m = h->module;
    vhd_dyn_close(h->vhd);
    qcow_img_close(h->qcow);
    vmdk_img_close(h->vmdk);
    if (h->lib) {
        lib_error ignored(m);
        m->close(h->lib, ignored.out());
        m->free(&h->lib, ignored.out());
    }
    pl_free(h);
}

// A ".vhd" name: the image a dynamic VHD may be (".vhdx" is another format).
bool is_vhd(const char* path) {
    size_t n = strlen(path);
    return n >= 4 && strcasecmp(path + n - 4, ".vhd") == 0;
}

void* smif_open(const char* url, bd_open_ctx* ctx) {
    bd_dev* dev = ctx->dev;
    dev->caps = bd_caps_placed(BD_KIND_IMAGE);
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
    const smif_module* m = smif_module_find(path);
    if (!m) {
        BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "libyal drv init failed\n");
        return nullptr;
    }
    // An encrypted QCOW image: without its key, which is never given here,
    // the library reads bytes that are not the disk's, as if read well. One
    // with a backing file, which is never read, a version 3 feature the
    // reader does not take, or a version 1 header out of range (see
    // bd_qcow.h).
    if (m->id == SMIF_QCOW) {
        char refused[VERR_MSG_SIZE];
        if (qcow_file_refused(path, refused, sizeof refused)) {
            BD_SET_ERR(dev, VERR_NOT_SUPPORTED, "%s", refused);
            return nullptr;
        }
    }
    auto* h = static_cast<smif_handle*>(pl_zalloc(sizeof(smif_handle)));
    if (!h) {
        BD_SET_ERR(dev, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    h->module = m;
    lib_error err(m);
    const char* failed = nullptr;
    char gap[URL_PART_SIZE] = "";
    bool opened = false;
    uint64_t size = 0;
    if (m->initialize(&h->lib, err.out()) != 1 || !h->lib) {
        failed = "handle_init failed\n";
    } else if ((failed = open_lib(m, h->lib, path, err, gap, sizeof gap)) == nullptr) {
        opened = true;
        if (m->get_media_size(h->lib, &size, err.out()) != 1) {
            failed = "handle_msize failed\n";
        } else if (size > static_cast<uint64_t>(INT64_MAX)) {
            err.reset();
            failed = "handle_msize failed\n";
        } else if (m->id == SMIF_VMDK) {
            if (m->open_extent_data_files(h->lib, err.out()) != 1) failed = "handle_openex failed\n";
        } else if (m->id != SMIF_SMRAW && m->get_bytes_per_sector) {
            uint32_t bps = 0;
            if (m->get_bytes_per_sector(h->lib, &bps, err.out()) != 1)
                failed = "handle_byte_sector failed\n";
            else
                dev->sector_size = static_cast<int32_t>(bps);
            h->bytes_per_sector = bps;
        }
    }
    if (failed) {
        LOG2(LOG2_DBG, "block2", "%s", failed);
        // The step's name without its line break stands in for a library without a message.
        char what[64];
        size_t n = strcspn(failed, "\n");
        memcpy(what, failed, n);
        what[n] = 0;
        if (gap[0])
            BD_SET_ERR(dev, VERR_NOT_SUPPORTED, "the split raw image cannot be read: its segment \"%s\" is missing", gap);
        else
            report(dev, m, err.e, what);
        if (h->lib) {
            lib_error ignored(m);
            // A handle that never opened is only freed.
            if (opened) m->close(h->lib, ignored.out());
            m->free(&h->lib, ignored.out());
        }
        pl_free(h);
        return nullptr;
    }
    // The library would read a damaged or doubtful image as if read well,
    // where its blocks or clusters are not what it gives (see bd_vhd.h,
    // bd_vhdx.h, bd_qcow.h and bd_vmdk.h): refused.
    bool refused = false;
    if (m->id == SMIF_VHDI && h->bytes_per_sector == 512 && is_vhd(path)) {
        char damaged[128];
        h->vhd = vhd_dyn_open(path, size, damaged, sizeof damaged);
        refused = damaged[0] != 0;
        if (refused) BD_SET_ERR(dev, VERR_NOT_SUPPORTED, "the VHD image cannot be read: %s", damaged);
    }
    if (m->id == SMIF_VHDI && !refused) {
        // The library reads a VHDX disk without its log and wherever a BAT
        // entry points, whatever its state, whatever the file's name.
        char why[160];
        refused = vhdx_file_check(path, size, h->bytes_per_sector, why, sizeof why) != 0;
        if (refused) BD_SET_ERR(dev, VERR_NOT_SUPPORTED, "the VHDX image cannot be read: %s", why);
    }
    if (m->id == SMIF_QCOW) {
        const char* damaged = nullptr;
        h->qcow = qcow_img_open(path, size, &damaged);
        refused = damaged != nullptr;
        if (refused) BD_SET_ERR(dev, VERR_NOT_SUPPORTED, "the QCOW image cannot be read: %s", damaged);
    }
    if (m->id == SMIF_VMDK) {
        char why[URL_PART_SIZE + 128];
        h->vmdk = vmdk_img_open(path, size, why, sizeof why);
        // The library would read such an image as if read well, as a disk
        // of another size or with the descriptor's text for zeroed grains
        // (see bd_vmdk.h).
        refused = why[0] != 0;
        if (refused) BD_SET_ERR(dev, VERR_NOT_SUPPORTED, "the VMDK image cannot be read: %s", why);
    }
    if (refused) {
        drop_handle(h);
        return nullptr;
    }
    dev->fsize = static_cast<int64_t>(size);
    h->pos = dev->vol.vol_start;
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

// Reads n bytes at pos through the library: the bytes read, or -1 with the
// device's error record filled.
int64_t lib_read(bd_dev* dev, const smif_handle* h, void* buf, int64_t n, int64_t pos) {
    const smif_module* m = h->module;
    lib_error err(m);
    ssize_t got = m->read_buffer_at_offset(h->lib, buf, static_cast<size_t>(n), pos, err.out());
    if (got < 0 || got > n) {
        report(dev, m, err.e, "read failed");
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

// Reads n bytes at pos of a VMDK image with zeroed grains: those grains as
// zero bytes, the rest through the library. The bytes read, or -1.
int64_t vmdk_read(bd_dev* dev, const smif_handle* h, void* buf, int64_t n, int64_t pos) {
    auto* out = static_cast<uint8_t*>(buf);
    int64_t done = 0;
    while (done < n) {
        bool zeroed = false;
        auto run = static_cast<int64_t>(vmdk_img_run(h->vmdk, static_cast<uint64_t>(pos + done),
                                                     static_cast<uint64_t>(n - done), &zeroed));
        if (zeroed) {
            memset(out + done, 0, static_cast<size_t>(run));
            done += run;
            continue;
        }
        int64_t got = lib_read(dev, h, out + done, run, pos + done);
        if (got < 0) return -1;
        done += got;
        if (got < run) break;
    }
    return done;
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
    if (h->vhd) {
        got = vhd_dyn_read(h->vhd, buf, n, pos, &dev->verr);
    } else if (h->qcow) {
        lib_read_ctx ctx{dev, h};
        got = qcow_img_read(h->qcow, buf, n, pos, {.read = &lib_read_for, .ctx = &ctx}, &dev->verr);
    } else if (h->vmdk) {
        got = vmdk_read(dev, h, buf, n, pos);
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
                     .bdrv_size = &smif_size, .bdrv_ioctl = &smif_ioctl};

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
