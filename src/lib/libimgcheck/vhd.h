// Dynamic VHD images read from their own file. The image-library driver
// opens every VHD through its library (but an empty disk); for a dynamic disk whose structures
// (the footer and its copy at the start, the dynamic disk header, the block
// allocation table, the blocks' places) are all consistent, it then reads
// the disk through this reader (and refuses any other dynamic disk):
// positioned reads of the image file, one per run of sectors present in
// the file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libimgcheck/img_check.h"
#include "libimgcheck/img_file.h"
#include "libpal/basic/verr.h"

struct vhd_dyn;

// Before the library: a VHD file whose trailing footer is sound (its
// signature and checksum), of a fixed or dynamic disk of size 0, is an
// empty disk (the library refuses to open one); a file that begins with a
// sound footer copy but whose last 512 bytes are no footer (bytes appended
// after it, or a file cut short) is refused with the reason in err, since
// the library reads the footer only there; any other is left to the library.
img_before vhd_file_check(img_file* f, verr_info* err);
// The reader of the VHD file f (which stays open while the reader lives),
// whose library reports media_size bytes in 512-byte sectors: 0 with *out,
// or with nothing (the reason in the log) when the driver reads the image
// through the library - a fixed disk with a sound footer of the library's
// size; -1 with the refusal in err ("the VHD image cannot be read: " and
// the reason) for any other that is not a sound dynamic disk: a footer
// damaged, not the copy at the file's start or of another size than the
// library's; a differencing disk (the library opens it and fails its
// reads), a dynamic one naming a parent, another disk type; a header
// damaged or out of place; a block size the library does not read; a table
// out of place, over the header, or that does not cover the disk; a block
// over the header, the table or another block (the library reads such
// blocks as if read well); a file that cannot be read. A block over a
// footer or past the file's end keeps the image with the reader (see
// vhd_dyn_read).
int vhd_dyn_open(img_file* f, uint64_t media_size, vhd_dyn** out, verr_info* err);
void vhd_dyn_close(vhd_dyn* v);
// Reads len bytes of the disk from pos (the range inside the media size):
// a block the table leaves out reads as zero bytes; in a block of the file,
// the sectors its bitmap marks are read from the file and the others are
// zero bytes. len; or -1 with err filled: a failed read of the file (errno's
// status and text), a block whose table entry puts it over the footer's copy
// at the file's start or past the trailing footer's start, or a file that
// ends where a block's data should be (damage: VERR_INVALID_FILE_HEAD).
int64_t vhd_dyn_read(vhd_dyn* v, void* buf, int64_t len, int64_t pos, verr_info* err);
