// The file reader of the image checks: an image file opened read-only, its
// size at the open, and exact positioned reads. Every check and reader of
// this library reads through it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/verr.h"

struct img_file;
struct os_file_ctx;

// Opens path read-only and takes its size; nothing, with err filled from
// errno, when it cannot be opened or sized.
img_file* img_file_open(const char* path, verr_info* err);
void img_file_close(img_file* f);
const char* img_file_path(const img_file* f);
// The file layer's handle of the file, open while f is.
os_file_ctx* img_file_handle(const img_file* f);
// The size the file had when it was opened.
uint64_t img_file_size(const img_file* f);
// Reads up to len bytes at off: the bytes read (fewer at the file's end),
// or -1 with errno set.
int64_t img_file_pread(img_file* f, void* buf, uint64_t len, uint64_t off);
// Reads exactly len bytes at off: 0; 1 when the file ends before them; -1
// with errno set on a failed read.
int img_file_read(img_file* f, void* buf, uint64_t len, uint64_t off);
// Fills err with the failed read's errno, status and text.
void img_file_read_failed(verr_info* err);

// Closes the file when the scope ends.
struct img_file_guard {
    img_file* f;
    explicit img_file_guard(img_file* file) : f(file) {}
    ~img_file_guard() { img_file_close(f); }
    img_file_guard(const img_file_guard&) = delete;
    img_file_guard& operator=(const img_file_guard&) = delete;
};
