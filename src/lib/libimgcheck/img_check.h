// What the checks and readers of every image format share: the library's
// view of an opened image, the reads a reader leaves to the library, and
// the verdict of a check made before the library opens an image.
#pragma once

#include <cstdint>

// What the library reported of an image it opened.
struct img_disk {
    uint64_t size;         // the media size in bytes
    uint32_t sector_size;  // the bytes per sector; 0 when the library gives none
};

// A read a reader leaves to the image's library: len bytes of the disk at
// pos into buf; the bytes read, or -1 with the failure recorded by the
// caller.
struct img_lib_read {
    int64_t (*read)(void* ctx, void* buf, int64_t len, int64_t pos);
    void* ctx;
};

// The verdict of a check made before the library opens an image.
enum class img_before : uint8_t {
    open,     // the library opens it
    empty,    // a sound image of an empty disk: 0 bytes, read without the library (which refuses to open one)
    refused,  // the reason in the caller's error record
};
