// The "vdi" driver: VirtualBox disk images, read-only, through the VDI reader.
#include <algorithm>

#include "libblock/bd.h"
#include "libblock/drivers/bd_img.h"
#include "libblock/bd_priv.h"
#include "libpal/memory/pl_mem.h"
#include "libpal/network/url.h"
#include "libpal/os/os_fileutil.h"
#include "libvdi/vdi.h"
#include "liblog/log2.h"

namespace {

struct vdi_handle {
    vdi_ctx* vdi;
    uint64_t pos;  // absolute: the window start included
};

int vdi_probe(const char* url, uint32_t, void*) { return url_local_path_ends_with(url, ".vdi") ? 0 : -1; }

void* vdi_drv_open(const char* url, bd_open_ctx* ctx) {
    bd_dev* dev = ctx->dev;
    // Any access other than read-only is refused before the path is looked at or any file is
    // opened.
    if ((ctx->oflag & OS_PF_ACCESS_MASK) != OS_PF_RDONLY) {
        BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "oflag=0x%x Only read-only open files are supported", ctx->oflag);
        return nullptr;
    }
    char path[URL_PART_SIZE];
    if (!bd_img_local_path(url, path, sizeof path)) {
        BD_SET_ERR(dev, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        return nullptr;
    }
    // A stream is not opened: the image is read at offsets of its own.
    if (bd_image_file_check(path, true, false, &dev->verr) != 0) return nullptr;
    // The handle is zeroed, so its reader pointer is null until vdi_open succeeds.
    auto* h = static_cast<vdi_handle*>(pl_zalloc(sizeof(vdi_handle)));
    if (!h) {
        BD_SET_ERR(dev, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return nullptr;
    }
    // BD_OFLAG_IMAGE is cleared from the flags before they reach the VDI reader.
    h->vdi = vdi_open(path, ctx->oflag & ~BD_OFLAG_IMAGE, &dev->verr);
    if (!h->vdi) {
        pl_free(h);
        return nullptr;
    }
    // One file, whose record the image's is.
    if (bd_take_image_file(dev, path, h->vdi->file) != 0) {
        vdi_close(h->vdi);
        pl_free(h);
        return nullptr;
    }
    // The position starts at the volume start, so a first read that continues from the current
    // position begins at the window rather than at byte 0.
    h->pos = dev->vol.vol_start;
    dev->fsize = vdi_size(h->vdi);
    if (dev->fsize < 0) {
        BD_SET_ERR(dev, VERR_GENERAL_FAILURE, "failed to get VDI file size");
        vdi_close(h->vdi);
        pl_free(h);
        return nullptr;
    }
    return h;
}

int vdi_drv_close(void* handle) {
    auto* h = static_cast<vdi_handle*>(handle);
    int rc = vdi_close(h->vdi);
    pl_free(h);
    return rc;
}

// bd_img_read_pos turns the caller's offset into an absolute position using h->pos, and
// bd_img_read_len clips the length. The reader is then seeked and read, and h->pos moves past the
// bytes got. For example, pos 4096 with 512 bytes read leaves h->pos at 4608.
int64_t vdi_drv_pread(bd_dev* dev, void* handle, int64_t off, void* buf, int64_t len) {
    auto* h = static_cast<vdi_handle*>(handle);
    int64_t pos = bd_img_read_pos(dev, off, h->pos);
    if (pos < 0) return -1;
    int64_t n = bd_img_read_len(dev, pos, len);
    if (n == 0) return 0;
    // The seek counts as failed unless it lands exactly on the requested position.
    if (vdi_seek(h->vdi, pos, 0) != pos) {
        BD_SET_ERR(dev, VERR_SEEK, "%s", verr2str(VERR_SEEK));
        return -1;
    }
    int64_t got = vdi_read(h->vdi, buf, n);
    // After a failed read, h->pos keeps its old value.
    if (got < 0) return -1;
    h->pos = static_cast<uint64_t>(pos + got);
    return got;
}

int64_t vdi_drv_pwrite(bd_dev* dev, void*, int64_t, const void*, int64_t) {
    bd_img_not_supported(dev);
    return -1;
}

int64_t vdi_drv_size(bd_dev* dev, void*) { return bd_img_size(dev); }

int vdi_drv_ioctl(bd_dev* dev, void* handle, int32_t cmd, void* arg, int64_t arglen) {
    // bd_img_ioctl is given the address of h->pos, so a seek through it moves the position that
    // the next continuing read starts from.
    return bd_img_ioctl(dev, &static_cast<vdi_handle*>(handle)->pos, "vdi", cmd, arg, arglen);
}

bd_drv g_vdi_drv = {.type = BD_DRV_VDI, .name = "vdi", .support_exts = "",
                    .bdrv_probe = &vdi_probe, .bdrv_open = &vdi_drv_open, .bdrv_close = &vdi_drv_close,
                    .bdrv_pread = &vdi_drv_pread, .bdrv_pwrite = &vdi_drv_pwrite,
                    .bdrv_size = &vdi_drv_size, .bdrv_ioctl = &vdi_drv_ioctl, .bdrv_writes = &bd_img_writes};

}  // namespace

// Adds the static record to the driver list and returns that same record.
bd_drv* bdrv_vdi_register() {
    bd_drv_add(&g_vdi_drv);
    return &g_vdi_drv;
}
