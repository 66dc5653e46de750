// Records shared by the file layer and the path services.
#pragma once

#include <cstdint>

// Answer of OS_FILE_GET_INFO.
enum : uint32_t {
    OS_FILE_TYPE_DIR = 1,
    OS_FILE_TYPE_FILE = 2,
    OS_FILE_TYPE_VIRTUAL = 3,
    OS_FILE_TYPE_BLOCK = 5,
};

struct os_file_info {
    uint32_t type;
    uint64_t size;
    uint64_t offset;
    uint32_t sector_size;
    char description[128];
};

// What an opened file is (os_file_caps::kind).
enum : uint32_t {
    OS_FILE_KIND_REGULAR = 1,   // a regular file
    OS_FILE_KIND_BLOCK = 2,     // a block device: a disk, a partition
    OS_FILE_KIND_CHAR = 3,      // a character device that is not a terminal
    OS_FILE_KIND_FIFO = 4,      // a FIFO or a pipe
    OS_FILE_KIND_SOCKET = 5,
    OS_FILE_KIND_TERMINAL = 6,
    OS_FILE_KIND_DIR = 7,
    OS_FILE_KIND_NULL = 8,      // the "null" kind: takes every write, reads nothing
    OS_FILE_KIND_ZERO = 9,      // the "zero" kind: zero bytes at every offset, without end
    OS_FILE_KIND_RANDOM = 10,   // the "random" kind: new bytes at every read, without end
};

// Answer of OS_FILE_GET_CAPS: what an opened file can do, from what the
// system says of it (fstat, a trial lseek, the open's flags). A flag is 1
// or 0.
struct os_file_caps {
    uint32_t kind;
    // It can be read or written at any offset: seeks and positioned
    // transfers work (a pipe, a terminal or a socket cannot).
    uint8_t positioned;
    // A read at an offset gives the bytes that are there, the same whenever
    // it is made: a regular file or a block device opened for reading, or
    // the "zero" kind. Not a file opened for writing only.
    uint8_t rereadable;
    // Its size is the size the file layer reports: a regular file or a
    // block device.
    uint8_t size_known;
    // With size_known: that size is all it holds, writes stop at its end
    // and nothing cuts or grows it (a block device). Without it a known
    // size grows with writes past the end and may be cut (a regular file).
    uint8_t size_fixed;
    // Standard input or standard output of the process.
    uint8_t std_stream;
    // Opened for appending: every write lands at the end, wherever the
    // file stands.
    uint8_t append;
};

struct os_time_val {
    uint64_t sec;
    uint32_t nsec;
};

// Stat record of the file layer and the path services.
enum : uint32_t {
    OS_ATTR_DIR = 1,
    OS_ATTR_OTHER = 2,
    OS_ATTR_LINK_DIR = 257,
    OS_ATTR_LINK = 258,
};

struct os_file_attr {
    uint32_t type;
    uint32_t mode;
    uint32_t uid;
    uint32_t gid;
    uint64_t size;
    os_time_val atime;
    os_time_val mtime;
    os_time_val ctime;
    uint64_t nlink;
    uint64_t dev;
    uint64_t rdev;
    uint64_t ino;
    uint64_t blksize;
    uint64_t blocks;
};

struct os_file_times {
    os_time_val atime;
    os_time_val mtime;
    os_time_val third;
};

struct os_file_lock_req {
    uint32_t op;
    uint64_t start;
    uint64_t length;
};
