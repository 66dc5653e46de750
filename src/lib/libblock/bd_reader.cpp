// Extra readers of an image (bd_reader_open): the driver's own second open of
// the image a device reads, with a device record of its own.
#include <cerrno>

#include "libblock/bd.h"
#include "libblock/bd_priv.h"
#include "libpal/memory/pl_mem.h"
#include "libpal/os/os_fileutil.h"
#include "liblog/log2.h"

struct bd_reader {
    // Its own record: the handle, the error record, the device's window.
    bd_dev_alloc a;
};

namespace {

// Images whose reads repeat and whose driver's handles share nothing: the
// image libraries' kinds, VirtualBox images, the compressed image. Opened
// read-only.
bool offers_readers(const bd_dev* dev) {
    if (!dev || !dev->drv || !dev->handle || !dev->drv->bdrv_open || !dev->drv->bdrv_close) return false;
    switch (dev->drv->type) {
    case BD_DRV_SMIF:
    case BD_DRV_VDI:
    case BD_DRV_KXZ:
        break;
    default:
        return false;
    }
    const bd_open_args* o = bd_opened_of(dev);
    return o->url && (o->oflag & OS_PF_ACCESS_MASK) == OS_PF_RDONLY;
}

// The calling thread's messages are dropped while it lives; they go where
// they went before afterwards.
struct quiet {
    log2_held dropped;
    log2_held* was;
    quiet() : was(log2_hold(&dropped)) {}
    ~quiet() { log2_hold(was); }
    quiet(const quiet&) = delete;
    quiet& operator=(const quiet&) = delete;
};

void drop(bd_reader* r) {
    bd_dev* d = &r->a.dev;
    if (d->handle) {
        quiet q;
        d->drv->bdrv_close(d->handle);
    }
    bd_files_free(d);
    stop_flag_release(d->stop);
    pl_free(r);
}

}  // namespace

bd_reader* bd_reader_open(const bd_dev* dev) {
    if (!offers_readers(dev)) return nullptr;
    auto* r = static_cast<bd_reader*>(pl_zalloc(sizeof(bd_reader)));
    if (!r) return nullptr;
    bd_dev* d = &r->a.dev;
    d->drv = dev->drv;
    // Held: the reader may outlive the device's own hold (a thread left
    // behind inside one of its reads).
    d->stop = stop_flag_hold(dev->stop);
    d->sector_size = dev->sector_size;
    d->dev_offset = dev->dev_offset;
    d->vol = dev->vol;
    d->vol_bounded = dev->vol_bounded;
    const bd_open_args* o = bd_opened_of(dev);
    bd_open_ctx ctx{.param = o->param, .oflag = o->oflag, .vol_idx = o->vol_idx, .dev = d, .priv = dev->drv->priv,
                    .url = dev->url};
    {
        quiet q;
        d->handle = dev->drv->bdrv_open(o->url, &ctx);
    }
    char shown[1024];
    if (!d->handle || d->fsize != dev->fsize) {
        bd_url_for_log(dev->url, shown, sizeof shown);
        // A size other than the device's: the file is another image now.
        LOG2(LOG2_DBG, "block2", "no extra reader of [%s]: %s\n", shown,
             d->handle ? "its size changed" : verr_msg(&d->verr));
        drop(r);
        return nullptr;
    }
    // The open may have set what the device's open set after it.
    d->sector_size = dev->sector_size;
    d->vol = dev->vol;
    return r;
}

int64_t bd_reader_pread(bd_reader* r, void* buf, int64_t len, int64_t off) {
    if (!r) {
        errno = EINVAL;
        return -1;
    }
    bd_dev* d = &r->a.dev;
    if (off < 0) {
        BD_SET_ERR(d, VERR_INVALID_PARAMETER, "read offset %lld out of range", static_cast<long long>(off));
        errno = EINVAL;
        return -1;
    }
    int64_t n = bd_pread(d, buf, len, off);
    if (n < 0) errno = EIO;
    return n;
}

int32_t bd_reader_errno(const bd_reader* r) { return r ? bd_errno(&r->a.dev) : VERR_INVALID_PARAMETER; }

const char* bd_reader_errmsg(const bd_reader* r) { return r ? bd_errmsg(&r->a.dev) : verr2str(VERR_INVALID_PARAMETER); }

void bd_reader_close(bd_reader* r) {
    if (r) drop(r);
}
