// The image formats the image-library driver reads, one record each: how a
// file is recognised as one (by its content, never by its name), what is
// checked before its library opens it, what is checked after, and who reads
// it - the library, kxdd's own reader (with the library for what the reader
// leaves to it), or nobody: a refusal with its reason.
//
// The name of an image chooses only the formats it may hold: a ".vhd" or
// ".vhdx" name a VHD or a VHDX image, a ".qcow2" name a QCOW image, and so
// on; the first segment of a numbered set (".000", ".001") is a split raw
// set, the one format without marks: its segments hold a disk's bytes as they
// are, even when those begin as an image of another format. Every check and
// reader fills a verr_info with its refusal or failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "libimgcheck/img_check.h"
#include "libimgcheck/img_file.h"
#include "libpal/basic/verr.h"

// The libraries that open the images, by the image-library driver's module
// ids.
enum class img_lib : uint32_t { vmdk = 1, vhdi = 2, ewf = 3, smraw = 4, qcow = 5 };

// The bytes a format is recognised by: the file's first 512 bytes and its
// last 512 (fewer of each in a shorter file).
struct img_marks {
    static constexpr size_t k_size = 512;
    uint64_t file_size;
    uint8_t head[k_size];
    size_t head_len;
    uint8_t tail[k_size];
    size_t tail_len;
};

struct img_format {
    const char* name;    // in messages: "VHD"
    const char* a_name;  // "a VHD"
    img_lib lib;
    // The names its images may have, ";"-separated patterns.
    const char* names;
    // Whether the marks are the format's; nullptr for a format without
    // marks, taken by its name when no other format's marks are there.
    bool (*recognise)(const img_marks& m);
    // Before the library opens the image; nullptr: it opens it.
    img_before (*before)(img_file* f, verr_info* err);
    // The other files of the image that its library opens beside f (the
    // extents a VMDK descriptor names), each given to fn (its argument arg)
    // before the library opens anything: 0, or fn's result that ended the
    // walk. nullptr: none (a set's segments come from the library's glob).
    int (*other_files)(img_file* f, int (*fn)(void* arg, const char* path), void* arg);
    // The names of a set the library's glob found (the first segment
    // first), before it opens them: 0, or -1 with the refusal in err;
    // nullptr: nothing to check.
    int (*check_set)(char* const* names, int count, verr_info* err);
    // After the library opened the image: 0 with *reader (nothing when the
    // library reads it all), or -1 with the refusal in err; nullptr: the
    // library reads it all.
    int (*after)(img_file* f, const img_disk& disk, void** reader, verr_info* err);
    // Reads len bytes of the disk at pos through the reader (what it leaves
    // to the library through lib): the bytes read, or -1 with err filled
    // for the reader's own failures.
    int64_t (*read)(void* reader, void* buf, int64_t len, int64_t pos, img_lib_read lib, verr_info* err);
    void (*close)(void* reader);
};

// Every format, in the order they are asked.
std::span<const img_format> img_formats();

// The format of the image file f, opened by the given name: the first
// format the name may hold whose marks the file holds, else the one the name
// may hold without marks. Nothing with err filled when a read fails (its
// error), and when the content is none of the formats the name may hold
// (VERR_NOT_SUPPORTED, "the image cannot be read: its content is not a VHD
// or VHDX image").
const img_format* img_recognise(img_file* f, const char* name, verr_info* err);
