// QCOW2 images read from their own file. The image-library driver opens
// every QCOW image through its library; for a version 2 or 3 image whose
// header and L1 table are plain and consistent (no backing file, no
// encryption, no incompatible feature, the library's size), it then reads
// the disk through this reader: each cluster of the disk mapped through the
// L1 and L2 tables, runs of clusters stored one after the other in the file
// read with one positioned read of a descriptor of the reader's own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/verr.h"

struct qcow_img;

// The reads the reader leaves to the image's library (compressed clusters):
// len bytes of the disk at pos into buf; the
// bytes read, or -1 with the failure already recorded by the caller.
struct qcow_lib_read {
    int64_t (*read)(void* ctx, void* buf, int64_t len, int64_t pos);
    void* ctx;
};

// The reader of the image file at path, whose library reports media_size
// bytes; nothing (the reason in the log) when the file is not a plain
// version 2 or 3 image. *damaged is then nullptr when the driver reads the
// image through the library - not version 2 or 3 - and else says why the
// driver refuses the image (encrypted ones and those with a backing file
// are refused before, by qcow_file_refused): an incompatible feature other
// than the dirty bit (the corrupt bit, an external data file, another
// compression than zlib or extended L2 entries), a damaged header, an L1 table out of place or that
// does not cover the disk, another size than the library's, a file that
// cannot be read. The library reads such an image, where it opens it, with
// the stale bytes or the file's header for version 3 zero clusters and
// from elsewhere for damaged L2 entries, as if read well; `qemu-img`
// refuses it. The refcount and snapshot tables are not looked at, and the
// bits an L1 entry reserves are left out.
qcow_img* qcow_img_open(const char* path, uint64_t media_size, const char** damaged);
// Whether the QCOW file at path (of any version) is refused before its
// library opens it, with the whole message into text (size bytes): a
// version 1 header whose cluster or L2 table size is out of range (also a
// version 2 or 3 header whose version field says 1); encrypted clusters
// ("the QCOW image is encrypted: its disk cannot be read without its key");
// a backing file, named in the message (the library opens such an image and
// fails its reads); a version 3 header with an incompatible feature but the
// dirty bit (as qcow_img_open says; the library refuses most such images
// without saying why). A backing file offset of 0, or a name of no bytes, is no
// backing file. false when none of these holds, and when the file cannot be
// read or is not a QCOW file: the library then decides.
bool qcow_file_refused(const char* path, char* text, size_t size);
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
// among them, or holds an offset not on a cluster boundary), or a file that
// ends where an L2 table or a cluster's data should be.
int64_t qcow_img_read(qcow_img* q, void* buf, int64_t len, int64_t pos, qcow_lib_read lib, verr_info* err);
