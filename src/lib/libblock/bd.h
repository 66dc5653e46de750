// Block devices: one record for every kind of storage, opened by a path or
// URL and read and written at offsets relative to its volume window.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/stop_flag.h"
#include "libpal/basic/verr.h"
#include "libjob/read_cache.h"
#include "libpal/os/os_file_types.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/pwritex.h"

struct bd_dev;
struct bd_drv;
struct os_file_ctx;
struct file_hash_ctx;
struct file_bcount_ctx;

// Extra open flag of the block layer: probe the drivers even for a plain path.
inline constexpr uint32_t BD_OFLAG_IMAGE = 0x8000;

// Driver type ids.
enum : uint32_t {
    BD_DRV_FILE = 1,
    BD_DRV_KXSD = 2,
    BD_DRV_CURL = 3,
    BD_DRV_KXZ = 4,
    BD_DRV_KXI = 5,
    BD_DRV_VDI = 6,
    BD_DRV_VMDK2 = 7,
    BD_DRV_SMIF = 8,
    BD_DRV_AFF4 = 9,
    BD_DRV_PLUGIN = 10,
};

// Control codes of bd_ioctl.
enum : int32_t {
    BLOCK_SYNC = 5,
    BLOCK_SEEK = 6,
    BLOCK_TELL = 7,
    BLOCK_TRUNCATE = 8,
    BLOCK_GET_SECTOR_SIZE = 9,
    BLOCK_GET_SIZE_TYPE = 10,
    BLOCK_FINISH = 11,
    BLOCK_GET_PACK_TYPE = 12,
    BLOCK_GET_PACK_PARAM = 13,
    BLOCK_SET_PACK_PARAM = 14,
    BLOCK_GET_VOL = 15,
    BLOCK_PWRITEX = 16,
    BLOCK_HASH_INIT = 17,
    BLOCK_HASH_CAL = 18,
    BLOCK_HASH_GET = 19,
    BLOCK_HASH_BS_GET = 20,
    BLOCK_COUNT_INIT = 21,
    BLOCK_COUNT_CAL = 22,
    BLOCK_PWRITEX_INIT = 23,
    BLOCK_GET_HASH_ALGO = 24,
    BLOCK_GET_DRV_INFO = 25,
    GET_DEV_INFO = 26,
    BLOCK_GET_ERROR = 27,
    BLOCK_GET_URL = 28,
    BLOCK_GET_CACHE_NAME = 29,
};

// Size types of bd_dev_info.
enum : uint32_t {
    BLOCK_SIZE_FIXED = 1,
    BLOCK_SIZE_EXTENSIBLE = 2,
    BLOCK_SIZE_UNLIMITED = 3,
};

// The stop request (stop_flag) handed through the open to the drivers' long
// waits, the file layer and the device's jobs: the caller parameter of
// bd_open2s points at one. The device holds it (stop_flag_hold) while it
// lives.

// What kind of thing an opened device is (bd_caps::kind): for the file
// driver, what the file layer says its file is; for the other drivers,
// their own kind.
enum : uint32_t {
    BD_KIND_REGULAR = OS_FILE_KIND_REGULAR,
    BD_KIND_BLOCK = OS_FILE_KIND_BLOCK,
    BD_KIND_CHAR = OS_FILE_KIND_CHAR,
    BD_KIND_FIFO = OS_FILE_KIND_FIFO,  // a FIFO or a pipe
    BD_KIND_SOCKET = OS_FILE_KIND_SOCKET,
    BD_KIND_TERMINAL = OS_FILE_KIND_TERMINAL,
    BD_KIND_DIR = OS_FILE_KIND_DIR,
    BD_KIND_NULL = OS_FILE_KIND_NULL,
    BD_KIND_ZERO = OS_FILE_KIND_ZERO,
    BD_KIND_RANDOM = OS_FILE_KIND_RANDOM,
    BD_KIND_IMAGE = 32,   // an image read or written through its format's driver
    BD_KIND_REMOTE = 33,  // a file on a remote storage server
    BD_KIND_URL = 34,     // a resource read through its URL
};

// What an opened device can do, stated once by its driver at the open and
// kept for as long as the device is open (bd_caps_of). Every decision that
// depends on it - whether a skip seeks or reads through, whether a resume
// or a seek can position the output, whether compare and sync can read a
// side at offsets of their own, whether the jobs read in order - asks this
// record and nothing else. A flag is 1 or 0. A partition window keeps the
// record of its device, but for its size, which is fixed. It is the file
// layer's record (os_file_caps: a file driver hands on what the file layer
// found), its kinds extended by the block layer's own (image, remote file,
// URL). The size type of bd_dev_info is derived from it (bd_caps_size_type);
// the driver's own type word (bd_dev_info::type) only names the device in
// the "in type=" and "out type=" lines.
using bd_caps = os_file_caps;

// The record of a device whose bytes each have their place, which reads at
// any offset give again, of the size it has: an image read, a remote disk, a
// URL. A driver whose device grows as it is written (an image being made, a
// remote file) clears size_fixed.
inline constexpr bd_caps bd_caps_placed(uint32_t kind) {
    return bd_caps{.kind = kind, .positioned = 1, .rereadable = 1, .size_known = 1, .size_fixed = 1, .std_stream = 0,
                   .append = 0};
}

// The size type (BLOCK_SIZE_*) of a device with this record: unlimited
// without a known size, fixed for a size that writes cannot change,
// extensible otherwise. The size type bd_info and BLOCK_GET_SIZE_TYPE
// answer is this one.
inline constexpr uint32_t bd_caps_size_type(const bd_caps& c) {
    return !c.size_known ? BLOCK_SIZE_UNLIMITED : c.size_fixed ? BLOCK_SIZE_FIXED : BLOCK_SIZE_EXTENSIBLE;
}

// The record of an image from the file layer's record of the file that
// holds it (OS_FILE_GET_CAPS of the file its driver opened): an image's
// bytes each have their place as far as its file's do, and the disk it
// holds has its size fixed (a driver that makes the image clears that
// while the image grows).
inline constexpr bd_caps bd_caps_image(const os_file_caps& file) {
    return bd_caps{.kind = BD_KIND_IMAGE, .positioned = file.positioned, .rereadable = file.rereadable,
                   .size_known = file.size_known, .size_fixed = file.size_known, .std_stream = 0, .append = 0};
}

// A local file a device reads or writes (bd_files_of, bd_output_files):
// the name it is reached by and what it is, stat's st_dev and st_ino, by
// which two names of one file are told to be one.
struct bd_file {
    const char* path;
    uint64_t dev;
    uint64_t ino;
    uint8_t exists;  // 0: no file has that name yet (dev and ino are 0)
};
// Called for each file of a walk; a result other than 0 ends the walk and
// is its result.
using bd_file_fn = int (*)(void* arg, const bd_file* file);

// Volume window: every offset given to a device is relative to vol_start.
struct bd_vol {
    uint64_t vol_start;
    uint64_t vol_size;
};

// What a driver's open receives besides the resolved URL.
struct bd_open_ctx {
    uint64_t param;
    uint32_t oflag;
    uint32_t vol_idx;
    bd_dev* dev;
    void* priv;
    const char* url;
};

struct bd_dev {
    void* handle;
    int64_t fsize;
    int32_t sector_size;
    char* url;
    int64_t dev_offset;
    bd_vol vol;
    file_hash_ctx* hash;
    uint8_t hash_local;
    file_bcount_ctx* bcount;
    uint8_t bcount_local;
    pwritex_ctx pwritex;
    bd_drv* drv;
    uint8_t readz_on;
    uint8_t writez_on;
    // The window is a partition: reads end and writes stop at its end.
    uint8_t vol_bounded;
    // The caller's stop request given at the open (none: never stopped),
    // held by the device; the hash and byte-count jobs look at it before
    // every read.
    const stop_flag* stop;
    verr_info verr;
    // What the device can do: filled by its driver's open (bd_caps_of).
    bd_caps caps;
};

// A driver: type, name and its operation slots.
struct bd_drv {
    uint32_t type;
    void* priv;
    const char* name;
    const char* support_exts;
    uint32_t support_open;
    int (*bdrv_probe)(const char* url, uint32_t oflag, void* priv);
    void* (*bdrv_open)(const char* url, bd_open_ctx* ctx);
    int (*bdrv_close)(void* handle);
    int64_t (*bdrv_pread)(bd_dev* dev, void* handle, int64_t off, void* buf, int64_t len);
    // Reads one packed block record: packed bytes to buf (capacity len), their
    // count to *zlen; the result is the block's unpacked length, 0 at the end.
    int64_t (*bdrv_readz)(bd_dev* dev, void* handle, int64_t off, void* buf, int64_t len, int64_t* zlen);
    int64_t (*bdrv_pwrite)(bd_dev* dev, void* handle, int64_t off, const void* buf, int64_t len);
    int64_t (*bdrv_writez)(bd_dev* dev, void* handle, int64_t off, const void* buf, int64_t len, int64_t zlen);
    int64_t (*bdrv_size)(bd_dev* dev, void* handle);
    // The control codes the block layer leaves to the driver. It answers
    // BLOCK_GET_VOL itself, and BLOCK_GET_PACK_TYPE (0) for a driver without
    // packed-block slots.
    int (*bdrv_ioctl)(bd_dev* dev, void* handle, int32_t cmd, void* arg, int64_t arglen);
    // The local files an open of url (as resolved; given: as the caller
    // gave it) under oflag for writing would write, each given to fn,
    // without opening anything (bd_output_files); priv is the driver's. An
    // image kind that is only read names the file its name opens: that open
    // would be refused, but the file is still the output's. Missing for a
    // driver that names no local file: a remote file, a URL, a loaded plugin.
    int (*bdrv_writes)(const char* url, const char* given, uint32_t oflag, void* priv, bd_file_fn fn, void* arg);
};

// Pass-through decision between an input and an output.
struct bd_pack_mode {
    uint32_t on;
    uint32_t sector_size;
    uint64_t block_len;
};

struct bd_pack_param {
    uint32_t new_image;
    uint32_t pack_type;
    uint32_t sector_size;
    uint64_t block_len;
};

struct bd_dev_info {
    uint32_t type;
    uint32_t size_type;
    uint32_t sector_size;
    uint64_t vol_start;
    uint64_t size;
    uint64_t offset;
    const char* size_type_name;
    char bd_type[64];
    char info[128];
};

// Argument of BLOCK_PWRITEX: the range and, back, the bytes written.
struct bd_pwritex_req {
    uint32_t mode;
    uint64_t off;
    uint64_t len;
    uint64_t done;
};

// Argument of BLOCK_GET_CACHE_NAME: the default cache-file name of path
// into buf (size bytes).
struct bd_cache_name_req {
    const char* path;
    char* buf;
    uint64_t size;
};

// Argument of BLOCK_PWRITEX_INIT.
struct bd_pwritex_init_req {
    uint32_t value;  // 0-255 a fill byte, 256 random bytes
    uint64_t bs;     // bytes per piece
};

// ---- open and close
bd_dev* bd_open2s(const char* url, uint32_t oflag, uint64_t param, verr_info* err);
bd_dev* bd_open_errtext(const char* url, uint32_t oflag, char* text);
bd_dev* bd_open_param_errtext(const char* url, uint32_t oflag, uint64_t param, char* text);
bd_dev* bd_open_err(const char* url, uint32_t oflag, verr_info* err);
// The type of the driver bd_open2s would open url with under oflag, without
// opening it; 0 when no driver takes the name.
uint32_t bd_open_drv_type(const char* url, uint32_t oflag);
// Ends the device's jobs and lets go of the caller's hold on the device: 0;
// -1 when the driver's close failed (the device is freed all the same). A
// hash or count thread left behind by its bounded join, which may still be
// inside a read of the device, holds it: the device, its handle and its
// descriptor stay open until that thread lets go, and the caller may forget
// the device all the same.
int bd_close(bd_dev* dev);
// bd_close; when the driver's close failed, text (VERR_MSG_SIZE bytes) gets
// its message.
int bd_close_errtext(bd_dev* dev, char* text);
// The device is counted: its opener holds it until bd_close, and so does
// whatever may read it from a thread of its own (its jobs, a read-ahead)
// while that thread may run. The last holder closes the driver's handle
// and frees the device (then bd_unref gives the close's result, else 0).
bd_dev* bd_ref(bd_dev* dev);
int bd_unref(bd_dev* dev);
// Devices closed by their caller that a job thread left behind still holds
// open (until that thread lets go).
uint32_t bd_kept_open();
// What the device can do, as its driver stated it at the open; a record
// of nothing (kind 0, no flag) for none.
const bd_caps* bd_caps_of(const bd_dev* dev);
int32_t bd_errno(const bd_dev* dev);
// Whether an error code is a media error: the medium could not give those
// sectors (VERR_DEV_IO_ERROR, VERR_DEV_IO_CRC), as opposed to a failure of
// the device or its connection.
inline bool bd_media_error(int32_t code) { return code == VERR_DEV_IO_ERROR || code == VERR_DEV_IO_CRC; }
const char* bd_errmsg(const bd_dev* dev);
int bd_get_error(void* dev, verr_info* out);

// ---- the local files of a device
//
// Every local file a device reads or writes is stated by its driver at the
// open, beside its caps: the file driver's one file; an image's file and
// each other file of its set (the segments of a split raw or EWF set, the
// extents a VMDK descriptor names, a ".kxz" image's side file, a cache
// image's project, cache file and its base's files, the other containers of
// a striped AFF4 image). Each driver opens every file it reads at its open,
// so the list of what a device reads is whole once the open returns, and
// every file in it exists; a file an output makes later (a new image's side
// file) is not in it, but bdrv_writes names it before the output's open.
//
// Visits the files the device's driver stated, in their order: 0 after the
// last, or fn's result that ended the walk.
int bd_files_of(const bd_dev* dev, bd_file_fn fn, void* arg);
// Visits the local files an open of url under oflag for writing would
// write, as the driver that open would choose names them (bdrv_writes),
// before anything is opened: 0 after the last, or fn's result that ended
// the walk. Nothing for a driver that names no local file.
int bd_output_files(const char* url, uint32_t oflag, bd_file_fn fn, void* arg);

// For the drivers' bdrv_writes: gives fn the file of that name as stat
// finds it now (exists 0 when there is none); fn's result.
int bd_visit_name(const char* path, bd_file_fn fn, void* arg);

// For the drivers, at their open. A file a device reads or writes, stated
// by the open file f (path: its name; nothing for a kind of the file layer
// without a stat, the pseudo-files): 0, or -1 with the device's error
// record filled.
int bd_add_file_open(bd_dev* dev, const char* path, os_file_ctx* f);
// A file stated by its name, as stat finds it (nothing is stated for a
// name that is not there): 0, or -1 with the device's error record filled.
int bd_add_file(bd_dev* dev, const char* path);
// Every file the other device states (a cache image's base): 0 or -1.
int bd_add_files_of(bd_dev* dev, const bd_dev* from);
// Whether the local file at path can hold an image, asked of its name
// before anything opens it (the open of a FIFO for reading waits for a
// writer): an image's record comes from a file that keeps its bytes in
// place, a regular file or a disk. 0 for one of those, and for a name that
// is not there (the open tells of it); otherwise -1 with err filled
// (VERR_SEEK_ON_DEVICE): "it is a FIFO: an image is read from a regular file
// or a disk" for the name opened (own), "its file [path] is a FIFO: ..."
// for another file of the image's set; "written to" for an output.
int bd_image_file_check(const char* path, bool own, bool writing, verr_info* err);
// The file an image driver's library opened for its image (f, named path):
// the device's record from the file layer's record of f (bd_caps_image),
// and f stated as the device's file. 0, or -1 with the error record filled.
int bd_take_image_file(bd_dev* dev, const char* path, os_file_ctx* f);

// ---- reads, writes, size and position (offset -1: the current position)
int64_t bd_read(bd_dev* dev, void* buf, int64_t len);
int64_t bd_pread(bd_dev* dev, void* buf, int64_t len, int64_t off);
int64_t bd_readz(bd_dev* dev, void* buf, int64_t len, int64_t* zlen);
int64_t bd_preadz(bd_dev* dev, void* buf, int64_t len, int64_t* zlen, int64_t off);
int64_t bd_write(bd_dev* dev, const void* buf, int64_t len);
int64_t bd_pwrite(bd_dev* dev, const void* buf, int64_t len, int64_t off);
int64_t bd_writez(bd_dev* dev, const void* buf, int64_t len, int64_t zlen);
int64_t bd_pwritez(bd_dev* dev, const void* buf, int64_t len, int64_t zlen, int64_t off);
// A plain write at the current position of len bytes the caller has already
// packed into zlen bytes with the output's own method and block length (see
// bd_get_pack_param): the same checks, record and result as bd_write of the
// plain bytes. Only for a driver that takes packed blocks.
int64_t bd_write_packed(bd_dev* dev, const void* packed, int64_t len, int64_t zlen);
int64_t bd_size(bd_dev* dev);
int64_t bd_offset(bd_dev* dev);
int bd_seek(bd_dev* dev, int64_t off);
int bd_truncate(bd_dev* dev, int64_t size);
int bd_sync(bd_dev* dev);
int bd_get_vol(bd_dev* dev, bd_vol* vol);
uint32_t bd_drv_type(const bd_dev* dev);
const char* bd_drv_name(const bd_dev* dev);
int bd_info(bd_dev* dev, bd_dev_info* info);

// ---- compressed-block pass-through
int32_t bd_get_pack_type(bd_dev* dev);
int bd_get_pack_param(bd_dev* dev, bd_pack_param* p);
int bd_set_pack_param(bd_dev* dev, const bd_pack_param* p);
int bd_set_best_pack_mode(bd_dev* in, bd_dev* out, bd_pack_mode* mode);
// The decision bd_set_best_pack_mode would take (on, block_len), changing neither device.
int bd_peek_pack_mode(bd_dev* in, bd_dev* out, bd_pack_mode* mode);
int bd_set_no_pack_mode(bd_dev* in, bd_dev* out);

// ---- other services
int bd_ioctl(bd_dev* dev, int32_t cmd, void* arg, int64_t arglen);
int bd_extend_test(bd_dev* dev, int64_t off, int64_t len);
int64_t bd_pread_unaligned(bd_dev* dev, void* buf, int64_t len, int64_t off);
int bd_is_iso(const char* url);

int bd_is_valid_sector_size(int64_t size);
const char* bd_sector_size_text();
uint32_t bd_sector_size_by_index(int index);
uint32_t bd_size_type_of(uint32_t type);
const char* bd_size_type_name(uint32_t size_type);

// ---- hashing and byte counting of a device's ranges

inline constexpr size_t BD_HASH_CTX_SIZE = 8192;
inline constexpr size_t BD_COUNT_CTX_SIZE = 4096;

struct bd_hash_param {
    uint32_t hash_flag;
    uint64_t bs;
    uint8_t thread;       // non-zero: per-block algorithms may use a pool
    uint8_t force_local;  // compute here even on a remote device
    char ctx[BD_HASH_CTX_SIZE];  // state text: a job continues from it
};

struct bd_count_param {
    uint32_t word;  // handed to a remote server
    uint64_t bs;
    uint8_t thread;
    uint8_t force_local;
    char ctx[BD_COUNT_CTX_SIZE];  // saved counters
};

// Range request of BLOCK_HASH_CAL and BLOCK_COUNT_CAL.
struct bd_cal_req {
    uint64_t off;
    uint64_t len;
    char* buf;
    uint64_t size;
};

// Request of BLOCK_HASH_GET and BLOCK_HASH_BS_GET.
struct bd_hash_get_req {
    uint32_t alg;
    void* buf;
    uint64_t size;
};

int bd_hash_init(bd_dev* dev, const bd_hash_param* p);
int bd_hash_cal(bd_dev* dev, int64_t off, int64_t len, char* buf, size_t size);
int bd_hash_get(bd_dev* dev, uint32_t alg, void* buf, size_t size);
int bd_hash_bs_get(bd_dev* dev, char* buf, size_t size);
int bd_count_init(bd_dev* dev, const bd_count_param* p);
int bd_count_cal(bd_dev* dev, int64_t off, int64_t len, char* buf, size_t size);
// Bytes the last successful bd_hash_cal or bd_count_cal covered.
int64_t bd_cal_len(const bd_dev* dev);
// Where the last bd_hash_cal or bd_count_cal that failed on a local read
// found it (in the range's offset space): the offset of that read, or of
// its first unreadable sector when it met a media error; -1 when no read of
// the range failed (a remote job, an early end, a stop).
int64_t bd_cal_fail_off(const bd_dev* dev);
// Stops the device's hash and count jobs and joins their threads within
// `bound`, which the caller shares with its other ends (both sides of a
// compare end within one): 0, or -1 when a thread still in a read of the
// device was left behind. bd_close then waits no more for them (and keeps
// the device open for such a thread).
int bd_end_jobs(bd_dev* dev, os_end_bound bound);

// ---- pattern writes (a wipe)
int bd_pwritex_init(bd_dev* dev, uint32_t value, uint64_t bs);
// Writes len bytes of the pattern from the window-relative offset off: the
// bytes written, or -1 with the device's error record filled.
int64_t bd_pwritex(bd_dev* dev, uint32_t mode, int64_t len, int64_t off);

// ---- driver registry
int bd_init2();
int bd_exit2();
bd_drv* bd_probe_driver(const char* url, uint32_t oflag);
bd_drv* bd_url_drv(const char* url);
uint32_t bd_url_drv_type(const char* url);
const char* bd_url_drv_name(const char* url);
void bd_drv_add(bd_drv* drv);
int bd_load_conf_plugins(const char* ini_path);
const char* bd_support_exts(char* buf, size_t size);
const char* bd_open_filter();
const char* bd_save_filter();
const char* bd_rw_filter();

// The file driver: local files, devices and the pseudo-files.
void bd_file_register();
void bd_file_exit();
bd_drv* bd_file_drv();
// A copy's read-ahead of the input `dev`: a positioned read (the device as
// its argument) that may run on a thread of its own and records nothing on
// the device, no error and no position. Only for a plain local regular file
// opened by its name through the file driver (no partition window, not
// standard input) and only while `out`,
// the device the copy writes (none: nothing written), is not that same file
// (reads ahead of the writes would not see what they change) nor the null
// device (there is nothing to overlap). None otherwise.
//
// An image whose reads repeat (".kxz", VDI, the image libraries' kinds,
// AFF4) is read ahead through its driver's own positioned read, not while
// `out` is the null device or an image of the same driver. That read moves
// the device's position and may fill its error record and log: the caller
// makes it only while it makes no other call on the device, holds its
// messages, and afterwards restores the error record and the position. (Or
// it reads through readers of its own, bd_reader_open, and leaves the device
// alone.)
file_read_fn bd_read_ahead_fn(const bd_dev* dev, const bd_dev* out);

// The text that names the version of the source a device reads, as its open
// saw it: for an "http(s)://" or "ftp(s)://" URL its size and the validators
// of its server (ETag and Last-Modified, or the modification time). Two opens
// of one name that give different texts read different versions of it. An
// empty text for the other devices, which name none.
void bd_source_tag(const bd_dev* dev, char* buf, size_t size);

// Whether that text holds a validator of the server's (ETag, Last-Modified,
// an FTP modification time): without one, another version of the same size
// cannot be told from the one the open saw. False for the other devices.
bool bd_source_versioned(const bd_dev* dev);

// ---- extra readers of an image, for other threads
//
// A reader of the image the device `dev` reads: the driver's own second open
// of it (the URL, flags and parameter the device's open gave the driver),
// with its own handle and error record, and the device's window, sector
// offset and size. Its reads are those of bd_pread on the device: the same
// bytes at the same window-relative offsets, cut at the window's and the
// media's end, and the same failures (data an image library hands out
// although its checksum failed is a media error). It shares nothing with the
// device: the device's position, error record, handle and log stay as they
// are, and the device and each of its readers may be read at the same time,
// each on one thread at a time. The open logs nothing above the debug level.
//
// Offered only for an image opened read-only whose reads repeat and whose
// driver's handles are independent: the image libraries' kinds (EWF, QCOW,
// VMDK, VHD, VHDX, split raw), VDI and ".kxz". None for anything else - a
// plain file (its positioned read already serves several threads), AFF4 (its
// library decodes on every core), streams, devices, remote and URL inputs -
// and none when the open fails or finds an image of another size.
// Close every reader before its device.
struct bd_reader;
bd_reader* bd_reader_open(const bd_dev* dev);
// The bytes read at off (>= 0), 0 at the end, or -1 with the reader's error
// record filled (and errno EIO, EINVAL for a bad argument).
int64_t bd_reader_pread(bd_reader* r, void* buf, int64_t len, int64_t off);
int32_t bd_reader_errno(const bd_reader* r);
const char* bd_reader_errmsg(const bd_reader* r);
void bd_reader_close(bd_reader* r);

// Fills the device's error record at the calling place.
#define BD_SET_ERR(dev, code, ...) verr_set(&(dev)->verr, __FILE__, __LINE__, __func__, (code), __VA_ARGS__)
