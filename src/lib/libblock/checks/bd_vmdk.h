// The checks of a VMDK input image. The image-library driver reads every
// VMDK image through its library; after the library opened one, these
// checks read its descriptor (a text file, or the text embedded in a
// monolithic sparse file) and the header of each of its sparse extents from
// the files themselves:
// - a sparse extent whose header holds another number of sectors than its
//   descriptor line gives it, and a descriptor whose extents add up to
//   another size than the library's, refuse the image (the library makes
//   the disk the descriptor's size: a shorter disk, the rest of the data
//   nowhere, as if read well);
// - the grains a sparse extent with zeroed-grain entries marks as zeroed
//   (grain table entry 1) read as zero bytes: the library reads such a grain
//   from the file's second sector, the descriptor's text.
// Other extent kinds (flat, zero, VMFS) are left to the library as they are.
#pragma once

#include <cstddef>
#include <cstdint>

struct vmdk_img;

// Checks the VMDK image at path, whose library reports media_size bytes.
// Returns the zeroed grains of the disk when it has any, else nothing; when
// the image is refused, also nothing, with the reason in why (size bytes,
// "" when the image is taken): an extent whose header disagrees with its
// descriptor line, a descriptor that cannot be read or whose extents give
// another size than the library's, a sparse extent whose file cannot be
// opened or read or holds no sparse header, the extent of a monolithic
// sparse file named as another file than itself, and, for an extent with
// zeroed-grain entries, a grain directory outside the file or over 64 MiB,
// grain tables that add up to more than the file, over 4194304 runs of
// zeroed grains, or a grain size or table size out of range. A grain table
// past the file's end is left to the library, which fails the reads of its
// grains.
vmdk_img* vmdk_img_open(const char* path, uint64_t media_size, char* why, size_t size);
void vmdk_img_close(vmdk_img* v);
// The length of the run of the disk from pos, at most len (above 0), whose
// bytes are alike: all in zeroed grains (*zeroed true), or none.
uint64_t vmdk_img_run(const vmdk_img* v, uint64_t pos, uint64_t len, bool* zeroed);
