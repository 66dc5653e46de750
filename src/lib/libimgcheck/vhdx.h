// VHDX images: what the image-library driver checks in the file itself
// before it reads the disk through the library. The library reads a block
// wherever its BAT entry points, whatever the entry's state and whatever
// structure of the file lies there, ignores the log, and reads past the end
// of a BAT too short for the disk as zero bytes: each as if read well.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libimgcheck/img_check.h"
#include "libimgcheck/img_file.h"
#include "libpal/basic/verr.h"

// Before the library: a VHDX file that passes every check of
// vhdx_file_check, against the disk's size and sector size its own
// metadata gives, and whose disk's size is 0, is an empty disk (the library
// refuses to open one); any other is left to the library, and checked once
// it opened it.
img_before vhdx_file_empty(img_file* f);
// Whether the library may read the VHDX file f, whose library reports
// media_size bytes in sectors of sector_size bytes: 0; or -1 with the
// refusal in err ("the VHDX image cannot be read: " and the reason). A VHDX
// file is refused when its headers or its first region table are not sound
// (signature, CRC-32C, version), when its log, BAT or metadata region lies
// outside the file, off a 1 MiB boundary or over another of them or the
// first MiB, when its metadata lacks the block size, the disk's size or the
// logical sector size or holds values out of range or other than the
// library's, when its BAT has fewer entries than the disk needs, when its
// log holds an entry not yet applied (an entry of the current header's log
// GUID whose CRC-32C holds), or when a BAT entry the disk uses has a state
// the format does not define for it or puts its block (or sector bitmap)
// into the first MiB, the log, the BAT or the metadata region. Blocks that
// lie past the file's end are left to the library, whose reads of them
// fail.
int vhdx_file_check(img_file* f, uint64_t media_size, uint32_t sector_size, verr_info* err);
