// The built-in kinds of the file layer and the descriptor helpers they share.
#pragma once

#include <atomic>

#include <cstddef>
#include <cstdint>

#include "libpal/basic/stop_flag.h"
#include "libpal/os/os_file.h"

extern const os_file_ops os_local_file_ops;   // "file"
extern const os_file_ops os_stdout_file_ops;  // "stdout"
extern const os_file_ops os_stdin_file_ops;   // "stdin"
extern const os_file_ops os_null_file_ops;    // "null"
extern const os_file_ops os_zero_file_ops;    // "zero"
extern const os_file_ops os_random_file_ops;  // "random"

// Whole-length transfers on a descriptor: EINTR and partial transfers are
// repeated, EAGAIN waits for the descriptor. A read stops early only at the
// end of the data. Any failure gives -1 with errno set. A negative offset
// means the current position.
//
// With a stop request a stream is waited for together with it, and a write
// to a stream never blocks in the system call: a non-blocking descriptor
// takes what fits, a socket is written without waiting, and a blocking pipe
// or terminal (a description shared with other processes, whose mode is not
// this process's to change) takes at most PIPE_BUF bytes once it is ready,
// which a pipe takes whole at once. The request then ends the transfer at
// its next wait; a write reports the bytes it wrote before it.
// The stop request of the handle whose transfer runs on this thread, or none.
extern thread_local const stop_flag* os_io_stop;
// That handle's record of what its descriptor is (os_fd_kind), or none.
extern thread_local std::atomic<uint8_t>* os_io_kind;

// What a descriptor is, as its transfers learn it once per handle.
enum os_fd_kind : uint8_t {
    OS_FD_UNKNOWN = 0,
    OS_FD_STREAM = 1,  // a character device other than a terminal: each write goes out as it is
    OS_FD_FILE = 2,    // a regular file, a block device or a directory: never waited for
    OS_FD_PIPE = 3,    // a pipe, a FIFO or a terminal: a stream of bytes
    OS_FD_SOCKET = 4,
};

int64_t os_fd_read_full(int fd, void* data, size_t len, int64_t off);
int64_t os_fd_write_full(int fd, const void* data, size_t len, int64_t off);

// fsync that accepts descriptors which cannot be synchronised (pipes,
// terminals, character devices): 1 / 0.
int os_fd_sync(int fd);

// Error class of the current errno for a descriptor.
int os_fd_err_class(int fd, int err);

// What the descriptor's file can do (OS_FILE_GET_CAPS), from fstat, a trial
// lseek and its open flags; errno is kept. 1, or 0 when fstat fails.
int os_fd_caps(int fd, os_file_caps* caps);
