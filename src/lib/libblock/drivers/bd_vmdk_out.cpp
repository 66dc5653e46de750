// The VMDK output driver over the writer's functions.
#include "libblock/drivers/bd_vmdk_out.h"
#include "libblock/drivers/bd_img.h"
#include "libblock/plugin/plug_comm.h"
#include "libpal/network/url.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_fileutil.h"
#include "libvmdk/libvmdk.h"

namespace {

void* vmdk_plug_open(const char* url, uint32_t oflag, uint64_t, verr_info* err, const char*) {
    // A stream is not opened: the writer goes back to the image's header
    // and tables at its close.
    char path[URL_PART_SIZE];
    // The file check runs only when the URL names a local path. A URL that does not reaches
    // vmdk_open unchecked.
    if (bd_img_local_path(url, path, sizeof path) && bd_image_file_check(path, true, true, err) != 0) return nullptr;
    // The writer gets the URL as given, not the extracted path.
    return vmdk_open(url, oflag, err);
}
int plug_close(void* h) { return vmdk_close(static_cast<vmdk_ctx*>(h)); }
int64_t plug_size(void* h) { return vmdk_size(static_cast<vmdk_ctx*>(h)); }
uint32_t plug_sector_size(void* h) { return vmdk_sector_size(static_cast<vmdk_ctx*>(h)); }
uint32_t plug_size_type(void* h) { return vmdk_size_type(static_cast<vmdk_ctx*>(h)); }
int64_t plug_pread(void* h, void* buf, int64_t len, int64_t off) {
    return vmdk_pread(static_cast<vmdk_ctx*>(h), buf, len, off);
}
int64_t plug_pwrite(void* h, const void* buf, int64_t len, int64_t off) {
    return vmdk_pwrite(static_cast<vmdk_ctx*>(h), buf, len, off);
}
int plug_sync(void* h) { return vmdk_sync(static_cast<vmdk_ctx*>(h)); }
// What its file can do; the writer makes the image from its start and
// reads nothing back.
void plug_caps(void* h, bd_caps* caps) {
    // The file's capabilities are used only when the ioctl answers 1. Any other answer falls back
    // to a placed image's capabilities.
    os_file_caps file{};
    *caps = os_file_ioctl(static_cast<vmdk_ctx*>(h)->file, OS_FILE_GET_CAPS, &file, sizeof file) == 1
                ? bd_caps_image(file)
                : bd_caps_placed(BD_KIND_IMAGE);
    // This is cleared in both branches, so the device never counts as rereadable.
    caps->rereadable = 0;
}
// Its one file.
int plug_files(void* h, bd_dev* dev) {
    auto* v = static_cast<vmdk_ctx*>(h);
    // The one file is recorded under the writer context's own path and open file.
    return bd_add_file_open(dev, v->path, v->file);
}
int plug_writes(const char* url, const char*, uint32_t, bd_file_fn fn, void* arg) {
    char path[URL_PART_SIZE];
    // A URL with no local path reports no files and returns 0.
    return bd_img_local_path(url, path, sizeof path) ? bd_visit_name(path, fn, arg) : 0;
}

bd_plugin g_plugin;
bd_drv g_drv;

}  // namespace

int bdrv_vmdk2_probe(const char* url, uint32_t oflag, void*) {
    // An oflag with the OS_PF_RDONLY bit set is declined.
    if (oflag & OS_PF_RDONLY) return -1;
    return url_local_path_ends_with(url, ".vmdk") ? 0 : -1;
}

void bdrv_vmdk2_exit() {}

// bd_plugin_internal_drv fills g_drv and marks g_plugin internal. The writer's functions are set
// after it, and bd_drv_add comes last, so the record is complete before it is listed.
void bd_vmdk2_register() {
    bd_plugin_internal_drv(&g_drv, &g_plugin, BD_DRV_VMDK2, "vmdk2", &bdrv_vmdk2_probe);
    g_plugin.in.open = &vmdk_plug_open;
    g_plugin.in.close = &plug_close;
    g_plugin.in.size = &plug_size;
    g_plugin.in.sector_size = &plug_sector_size;
    g_plugin.in.size_type = &plug_size_type;
    g_plugin.in.pread = &plug_pread;
    g_plugin.in.pwrite = &plug_pwrite;
    g_plugin.in.sync = &plug_sync;
    g_plugin.in.caps = &plug_caps;
    g_plugin.in.files = &plug_files;
    g_plugin.in.writes = &plug_writes;
    bd_drv_add(&g_drv);
}

bd_drv* bd_vmdk2_drv() { return &g_drv; }
