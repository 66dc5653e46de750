// QCOW2 images read from their own file. The image-library driver opens
// every QCOW image through its library (but those refused before and empty
// disks); for an image of version 1 to 3 whose header and L1 table are plain
// and consistent (no backing file, no encryption, no incompatible feature,
// the library's size), it then reads the disk through this reader: each
// cluster of the disk mapped through the L1 and L2 tables, runs of clusters
// stored one after the other in the file read with one positioned read of
// the image file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libimgcheck/img_check.h"
#include "libimgcheck/img_file.h"
#include "libpal/basic/verr.h"

struct qcow_img;

// Whether the QCOW file f (of any version) is refused before its library
// opens it, with the whole message in err (VERR_NOT_SUPPORTED): a version 1
// header whose cluster or L2 table size is out of range (also a version 2
// or 3 header whose version field says 1); encrypted clusters ("the QCOW
// image is encrypted: its disk cannot be read without its key"); a backing
// file, named in the message (the library opens such an image and fails its
// reads); a version 3 header with an incompatible feature but the dirty
// bit (as qcow_img_open says; the library refuses most such images without
// saying why). A backing file offset of 0, or a name of no bytes, is no
// backing file. Else a header of version 1 to 3 whose disk size is 0 is an
// empty disk (the library refuses to open one); any other file, also one
// that cannot be read or is not a QCOW file, is left to the library.
img_before qcow_file_check(img_file* f, verr_info* err);
// The reader of the image file f (which stays open while the reader lives),
// whose library reports media_size bytes: 0 with *out, or with nothing (the
// reason in the log) when the driver reads the image through the library -
// not version 1 to 3; -1 with the refusal in err ("the QCOW image cannot be
// read: " and the reason) when the file is version 1 to 3 but not plain
// (encrypted ones and those with a backing file are refused before, by
// qcow_file_check): an incompatible feature other than the dirty bit (the
// corrupt bit, an external data file, another compression than zlib or
// extended L2 entries), a damaged header, an L1 table out of place or that
// does not cover the disk, another size than the library's, a file that
// cannot be read. The library reads such an image, where it opens it, with
// the stale bytes or the file's header for version 3 zero clusters and from
// elsewhere for damaged L2 entries, as if read well; `qemu-img` refuses it.
// The refcount and snapshot tables are not looked at, and the bits an L1
// entry reserves are left out.
int qcow_img_open(img_file* f, uint64_t media_size, qcow_img** out, verr_info* err);
void qcow_img_close(qcow_img* q);
// Reads len bytes of the disk from pos (the range inside the media size):
// a cluster without an L2 table or an L2 entry, and a cluster whose entry
// has the zero flag (version 3, not compressed: whatever other bits the
// entry sets), reads as zero bytes; a stored cluster is read from its place
// in the file; a compressed cluster is read through lib. The bytes read
// (fewer only when lib gave fewer); or -1, with err filled for the reader's
// own failures: a failed read of the file (errno's status and text), an L2
// table off a cluster boundary, a damaged L2 entry (of a stored cluster:
// one that sets bits the format reserves, the zero flag in version 2
// among them, or holds an offset not on a cluster boundary; in version 1,
// whose entries have only the compressed flag, one off the cluster grid or
// whose cluster lies over the header, the L1 table or an L2 table), or a
// file that ends where an L2 table or a cluster's data should be. Those last are damage
// (VERR_INVALID_FILE_HEAD), which no later read mends.
int64_t qcow_img_read(qcow_img* q, void* buf, int64_t len, int64_t pos, img_lib_read lib, verr_info* err);
