// The local files of a device: what its driver states at the open, and the
// check that a file of an image's set keeps its bytes in place.
#include <sys/stat.h>

#include <cerrno>

#include "libblock/bd.h"
#include "libblock/bd_priv.h"
#include "libpal/memory/pl_mem.h"
#include "libpal/os/os_file.h"

namespace {

bd_file_list* list_of(bd_dev* dev) { return &reinterpret_cast<bd_dev_alloc*>(dev)->files; }
const bd_file_list* list_of(const bd_dev* dev) { return &reinterpret_cast<const bd_dev_alloc*>(dev)->files; }

// Adds the file (dev, ino) under path, once: 0, or -1 with the device's
// error record filled.
int add(bd_dev* dev, const char* path, uint64_t st_dev, uint64_t st_ino) {
    bd_file_list* l = list_of(dev);
    for (uint32_t i = 0; i < l->count; ++i)
        if (l->items[i].dev == st_dev && l->items[i].ino == st_ino) return 0;
    char* copy = pl_strdup(path);
    auto* items = copy ? static_cast<bd_file_rec*>(pl_realloc(l->items, (l->count + 1) * sizeof(bd_file_rec))) : nullptr;
    if (!items) {
        pl_free(copy);
        BD_SET_ERR(dev, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        return -1;
    }
    l->items = items;
    l->items[l->count++] = bd_file_rec{.path = copy, .dev = st_dev, .ino = st_ino};
    return 0;
}

// What a file that is no regular file and no disk is, for the refusal.
const char* kind_text(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISDIR(mode)) return "a directory";
    return "no regular file";
}

}  // namespace

void bd_files_free(bd_dev* dev) {
    bd_file_list* l = list_of(dev);
    for (uint32_t i = 0; i < l->count; ++i) pl_free(l->items[i].path);
    pl_free(l->items);
    *l = bd_file_list{};
}

int bd_files_of(const bd_dev* dev, bd_file_fn fn, void* arg) {
    if (!dev || !fn) return 0;
    const bd_file_list* l = list_of(dev);
    for (uint32_t i = 0; i < l->count; ++i) {
        const bd_file f{.path = l->items[i].path, .dev = l->items[i].dev, .ino = l->items[i].ino, .exists = 1};
        if (int r = fn(arg, &f); r != 0) return r;
    }
    return 0;
}

int bd_visit_name(const char* path, bd_file_fn fn, void* arg) {
    struct stat st {};
    const bool there = stat(path, &st) == 0;
    const bd_file f{.path = path, .dev = there ? static_cast<uint64_t>(st.st_dev) : 0,
                    .ino = there ? static_cast<uint64_t>(st.st_ino) : 0, .exists = there};
    return fn(arg, &f);
}

int bd_add_file_open(bd_dev* dev, const char* path, os_file_ctx* f) {
    os_file_attr attr{};
    // The pseudo-files have no stat: no file stands behind them.
    const int e = errno;
    if (os_file_stat(f, &attr) != 1) {
        errno = e;
        return 0;
    }
    return add(dev, path, attr.dev, attr.ino);
}

int bd_add_file(bd_dev* dev, const char* path) {
    struct stat st {};
    if (stat(path, &st) != 0) return 0;
    return add(dev, path, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

int bd_add_files_of(bd_dev* dev, const bd_dev* from) {
    const bd_file_list* l = list_of(from);
    for (uint32_t i = 0; i < l->count; ++i)
        if (add(dev, l->items[i].path, l->items[i].dev, l->items[i].ino) != 0) return -1;
    return 0;
}

int bd_image_file_check(const char* path, bool own, bool writing, verr_info* err) {
    struct stat st {};
    // Not there (or not to be seen): the open that follows says why.
    if (!path || stat(path, &st) != 0 || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return 0;
    const char* how = writing ? "written to" : "read from";
    if (own)
        VERR_SET(err, VERR_SEEK_ON_DEVICE, "it is %s: an image is %s a regular file or a disk", kind_text(st.st_mode), how);
    else
        VERR_SET(err, VERR_SEEK_ON_DEVICE, "its file [%s] is %s: an image is %s a regular file or a disk", path,
                 kind_text(st.st_mode), how);
    return -1;
}

int bd_take_image_file(bd_dev* dev, const char* path, os_file_ctx* f) {
    os_file_caps caps{};
    if (!f || os_file_ioctl(f, OS_FILE_GET_CAPS, &caps, sizeof caps) != 1) {
        VERR_SET_ERRNO(&dev->verr, errno, VERR_FILE_IO_ERROR);
        return -1;
    }
    dev->caps = bd_caps_image(caps);
    return bd_add_file_open(dev, path, f);
}
