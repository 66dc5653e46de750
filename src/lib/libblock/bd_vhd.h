// Dynamic VHD images read from their own file. The image-library driver
// opens every VHD through its library; for a dynamic disk whose structures
// (the footer and its copy at the start, the dynamic disk header, the block
// allocation table) are all consistent, it then reads the disk through this
// reader: positioned reads of a descriptor of the reader's own, one per run
// of sectors present in the file.
#pragma once

#include <cstdint>

#include "libpal/basic/verr.h"

struct vhd_dyn;

// The reader of the image file at path, whose library reports media_size
// bytes in 512-byte sectors; nothing (the reason in the log) when the file
// is not a dynamic disk - a fixed or differencing one, one with a parent -
// or when anything in its footers, header or table is damaged or out of
// place: the driver then reads through the library. A block out of place
// keeps the image with the reader (see vhd_dyn_read).
vhd_dyn* vhd_dyn_open(const char* path, uint64_t media_size);
void vhd_dyn_close(vhd_dyn* v);
// Reads len bytes of the disk from pos (the range inside the media size):
// a block the table leaves out reads as zero bytes; in a block of the file,
// the sectors its bitmap marks are read from the file and the others are
// zero bytes. len; or -1 with err filled: a failed read of the file (errno's
// status and text), a block whose table entry puts it over the footer's copy
// at the file's start or past the trailing footer's start, or a file that
// ends where a block's data should be.
int64_t vhd_dyn_read(vhd_dyn* v, void* buf, int64_t len, int64_t pos, verr_info* err);
