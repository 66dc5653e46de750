// The file reader of the image checks.
#include "libimgcheck/img_file.h"

#include <cerrno>
#include <new>
#include <string>

#include "libpal/os/os_file.h"
#include "libpal/os/os_fileutil.h"

struct img_file {
    os_file_ctx* file;
    uint64_t size;
    std::string path;
};

img_file* img_file_open(const char* path, verr_info* err) {
    // Cleared so that the errno copied into err on a failed open or size comes from this call, not
    // from earlier code.
    errno = 0;
    os_file_ctx* file = os_file_open(path, OS_PF_RDONLY);
    // A failed open also yields -1 here, so one branch reports both failures; a file of 0 bytes
    // opens normally.
    int64_t size = file ? os_file_size(file) : -1;
    if (size < 0) {
        VERR_SET_ERRNO(err, errno, VERR_FILE_IO_ERROR);
        if (file) os_file_close(file);
        return nullptr;
    }
    auto* f = new (std::nothrow) img_file{file, static_cast<uint64_t>(size), path};
    // The nothrow allocation gives nullptr when memory runs out; the handle is closed here and
    // that nullptr is returned with err filled.
    if (!f) {
        VERR_SET(err, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
        os_file_close(file);
    }
    return f;
}

void img_file_close(img_file* f) {
    if (!f) return;
    os_file_close(f->file);
    delete f;
}

const char* img_file_path(const img_file* f) { return f->path.c_str(); }

os_file_ctx* img_file_handle(const img_file* f) { return f->file; }

uint64_t img_file_size(const img_file* f) { return f->size; }

int64_t img_file_pread(img_file* f, void* buf, uint64_t len, uint64_t off) {
    // Cleared so that img_file_read_failed reports this read's errno.
    errno = 0;
    return os_file_pread(f->file, buf, static_cast<size_t>(len), static_cast<int64_t>(off));
}

int img_file_read(img_file* f, void* buf, uint64_t len, uint64_t off) {
    int64_t n = img_file_pread(f, buf, len, off);
    if (n < 0) return -1;
    // Example: asking for 512 bytes when only 300 remain before the file's end gives 1.
    return static_cast<uint64_t>(n) == len ? 0 : 1;
}

void img_file_read_failed(verr_info* err) { VERR_SET_ERRNO(err, errno, VERR_FILE_IO_ERROR); }
