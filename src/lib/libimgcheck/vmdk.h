// The checks of a VMDK input image. The image-library driver reads every
// VMDK image through its library; after the library opened one, these
// checks read its descriptor (a text file, or the text embedded in a
// monolithic sparse file) and the header of each of its sparse extents from
// the files themselves:
// - a sparse extent whose header holds another number of sectors than its
//   descriptor line gives it, a descriptor whose extents add up to another
//   size than the library's, and a monolithic sparse file whose descriptor
//   lists more than one extent, refuse the image (the library makes the
//   disk the descriptor's size: a shorter disk, the rest of the data
//   nowhere, or the file's data twice, as if read well);
// - the grains a sparse extent with zeroed-grain entries marks as zeroed
//   (grain table entry 1) read as zero bytes: the library reads such a grain
//   from the file's second sector, the descriptor's text.
// Other extent kinds (flat, zero, VMFS) are left to the library as they are.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libimgcheck/img_check.h"
#include "libimgcheck/img_file.h"
#include "libpal/basic/verr.h"

struct vmdk_img;

// Checks the VMDK image in the file f (a descriptor, or a sparse file),
// whose library reports media_size bytes: 0 with the zeroed grains of the
// disk in *out when it has any, else with nothing; -1 with the refusal in
// err ("the VMDK image cannot be read: " and the reason): an extent whose
// header disagrees with its descriptor line, a descriptor that cannot be
// read or whose extents give another size than the library's, a sparse
// extent whose file cannot be opened or read or holds no sparse header, a
// monolithic sparse file whose descriptor lists more than one extent or
// names another file as its extent, and, for an extent with zeroed-grain
// entries, a grain directory outside the file or over 64 MiB, grain tables
// that add up to more than the file, over 4194304 runs of zeroed grains, or
// a grain size or table size out of range. A grain table past the file's
// end is left to the library, which fails the reads of its grains.
int vmdk_img_open(img_file* f, uint64_t media_size, vmdk_img** out, verr_info* err);
void vmdk_img_close(vmdk_img* v);
// Before the library: a descriptor that cannot be read ("its descriptor
// cannot be read") or that lists no extent ("its descriptor lists no
// extent") is refused with the reason in err ("the VMDK image cannot be
// read: " and the reason); any other is left to the library.
img_before vmdk_img_before(img_file* f, verr_info* err);
// The extent files the descriptor in f names (beside the descriptor unless
// absolute), each given to fn in the descriptor's order, the file f itself
// left out: 0, or fn's result that ended the walk. Nothing for a descriptor
// that cannot be read (vmdk_img_open refuses it).
int vmdk_img_extent_files(img_file* f, int (*fn)(void* arg, const char* path), void* arg);
// Reads len bytes of the disk from pos: the zeroed grains as zero bytes,
// the rest through lib. The bytes read (fewer only when lib gave fewer), or
// -1 when lib failed.
int64_t vmdk_img_read(vmdk_img* v, void* buf, int64_t len, int64_t pos, img_lib_read lib);
