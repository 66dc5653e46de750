// The "file" kind: local files, FIFOs and devices through a descriptor.
// Its token is the descriptor plus one.

#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "liblog/log2.h"
#include "libpal/basic/pl_assert.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_fileutil.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/posix/os_file_kinds.h"

namespace {

constexpr const char* TAG = "pal";

int fd_of(uint64_t file) { return static_cast<int>(file - 1); }

bool stop_requested() { return stop_flag_set(os_io_stop); }

// Waits until the descriptor is ready for events, together with the stop
// request when there is one: false with errno set when the wait failed or
// (EINTR) a stop came first.
bool wait_ready(int fd, short events) {
    if (os_io_stop) {
        int r = stop_flag_wait_fd(os_io_stop, fd, events, -1);
        return r == 1 || r == 0;
    }
    pollfd p{fd, events, 0};
    for (;;) {
        int r = poll(&p, 1, -1);
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

// Size of a block device; false when the device does not answer.
bool block_dev_size(int fd, uint64_t* size) { return ioctl(fd, BLKGETSIZE64, size) == 0; }

// After a failed transfer: on a block device, the read errors that report
// unreadable sectors become EIO, and an EIO from a device whose size can no
// longer be read becomes ENXIO (the device is gone).
void map_device_errno(int fd) {
    int e = errno;
    if (e != EIO && e != ENODATA && e != EREMOTEIO && e != EILSEQ) return;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) {
        errno = e;
        return;
    }
    uint64_t size = 0;
    errno = block_dev_size(fd, &size) && size != 0 ? EIO : ENXIO;
}

// What the descriptor is, asked once per handle; a descriptor that cannot
// be asked counts as a file (it is not waited for), and is asked again.
uint8_t fd_kind(int fd) {
    uint8_t kind = os_io_kind ? os_io_kind->load(std::memory_order_relaxed) : uint8_t{OS_FD_UNKNOWN};
    if (kind != OS_FD_UNKNOWN) return kind;
    struct stat st;
    if (fstat(fd, &st) != 0) return OS_FD_FILE;
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || S_ISDIR(st.st_mode))
        kind = OS_FD_FILE;
    else if (S_ISSOCK(st.st_mode))
        kind = OS_FD_SOCKET;
    else if (S_ISFIFO(st.st_mode) || isatty(fd) == 1)
        kind = OS_FD_PIPE;
    else
        kind = OS_FD_STREAM;
    if (os_io_kind) os_io_kind->store(kind, std::memory_order_relaxed);
    return kind;
}

// Whether the descriptor is a stream (a pipe, a FIFO, a terminal, a socket,
// a character device) rather than a regular file, a disk or a directory.
bool is_stream(int fd) { return fd_kind(fd) != OS_FD_FILE; }

// With a stop request, a stream is waited for together with the request, so
// that the stop ends the wait; regular files and devices do not wait.
bool wait_stream(int fd, short events) {
    if (!os_io_stop || fd_kind(fd) == OS_FD_FILE) return true;
    // A failed wait lets the transfer report what is wrong.
    return stop_flag_wait_fd(os_io_stop, fd, events, -1) != -2;
}

// How a write at the descriptor's position goes out.
enum class write_way : uint8_t {
    whole,  // one call for all that is left (a non-blocking descriptor takes what fits)
    send,   // a socket: without waiting in the call
    piece,  // a blocking pipe or terminal: at most PIPE_BUF bytes a call, each once it is ready
};

// Without a stop request nothing needs to end a write early: one call
// for everything, which may block.
write_way stream_write_way(int fd) {
    if (!os_io_stop) return write_way::whole;
    switch (fd_kind(fd)) {
    case OS_FD_SOCKET: return write_way::send;
    case OS_FD_PIPE: {
        int fl = fcntl(fd, F_GETFL);
        return fl >= 0 && (fl & O_NONBLOCK) ? write_way::whole : write_way::piece;
    }
    default: return write_way::whole;
    }
}

// How long a transfer rests when a descriptor that says it is ready takes
// nothing again.
constexpr uint32_t k_stall_ms = 20;

// Whether a failed call may be made again, after waiting for the
// descriptor when it would have blocked: false with errno set. stalls counts
// the calls since the last progress that would have blocked; from the
// second on, the wait begins with a rest: a terminal reports room that its
// line discipline cannot take (less than its next buffer), and the loop
// must not spin on it.
bool retry_after(int fd, short events, uint32_t* stalls) {
    if (errno == EINTR) return !stop_requested();
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if ((*stalls)++ > 0) {
        if (os_io_stop && stop_flag_sleep(os_io_stop, k_stall_ms)) {
            errno = EINTR;
            return false;
        }
        if (!os_io_stop) poll(nullptr, 0, static_cast<int>(k_stall_ms));
    }
    return wait_ready(fd, events);
}

// After a stop request a stream output still takes what its reader takes:
// the bytes may have come from an input that cannot give them again. The
// stream is waited for at most k_drain_ms at a time, and written PIPE_BUF
// bytes at a time, which a pipe that is ready takes without waiting; a
// reader that takes nothing for that long, or a transfer that has drained
// for k_drain_total_ms since the request (a slow reader of a large block),
// ends the write: false (errno EINTR) then. The total stays well inside the
// worker's own bound after a stop (OS_END_WORK_MS), so the run still ends
// with its summary.
constexpr uint64_t k_drain_ms = 1000;
constexpr uint64_t k_drain_total_ms = 4000;

bool drain_ready(int fd, uint64_t* since) {
    const uint64_t now = os_mono_ms();
    if (*since == 0) *since = now;
    const uint64_t spent = now - *since;
    if (spent >= k_drain_total_ms) {
        errno = EINTR;
        return false;
    }
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
        int r = poll(&p, 1, static_cast<int>(std::min(k_drain_ms, k_drain_total_ms - spent)));
        if (r > 0) return true;
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) errno = EINTR;
        return false;
    }
}

// What a transfer that a stop request ends answers: a write, the bytes it
// wrote; a read of a stream, the bytes it took, which the stream cannot
// give again; a read of a file or a disk fails (EINTR), as its bytes can be
// read again.
int64_t ended_by_stop(int fd, size_t done, bool reading) {
    if (done > 0 && (!reading || is_stream(fd))) return static_cast<int64_t>(done);
    errno = EINTR;
    return -1;
}

// call(done, n) makes one system call on the n bytes left after the first
// done; repeated until the length is done. Once a stop is requested a read
// is not repeated (ended_by_stop) and a write to a stream goes on only while
// the stream takes it (drain_ready).
template <class Call>
int64_t transfer_full(int fd, size_t len, bool reading, Call call) {
    size_t done = 0;
    uint32_t stalls = 0;
    uint64_t draining = 0;  // when the transfer began to drain after a stop
    while (done < len) {
        size_t most = len - done;
        if (reading && done > 0 && stop_requested()) return ended_by_stop(fd, done, reading);
        if (!reading && stop_requested() && is_stream(fd)) {
            if (!drain_ready(fd, &draining)) return ended_by_stop(fd, done, reading);
            most = std::min<size_t>(most, PIPE_BUF);
        } else if (!wait_stream(fd, reading ? POLLIN : POLLOUT)) {
            // A write the request cut short goes on as above.
            if (errno == EINTR && !reading) continue;
            if (errno == EINTR) return ended_by_stop(fd, done, reading);
            return -1;
        }
        ssize_t n = call(done, most);
        if (n > 0) {
            done += static_cast<size_t>(n);
            stalls = 0;
            continue;
        }
        if (n == 0) {
            if (reading) break;  // end of data
            errno = EIO;         // a write that makes no progress
        } else if (retry_after(fd, reading ? POLLIN : POLLOUT, &stalls)) {
            continue;
        } else if (errno == EINTR && stop_requested()) {
            if (!reading && is_stream(fd)) {
                // A terminal may say it is ready and take nothing: rest.
                if (stalls > 1) poll(nullptr, 0, static_cast<int>(k_stall_ms));
                continue;
            }
            return ended_by_stop(fd, done, reading);
        }
        map_device_errno(fd);
        // A write that stopped part-way reports what it wrote; errno tells why
        // it stopped. A read never hands out a part of a failing transfer.
        if (!reading && done > 0) return static_cast<int64_t>(done);
        return -1;
    }
    return static_cast<int64_t>(done);
}

// The same over a vector of buffers; call(list, count, done) does one
// system call on the entries not yet transferred.
template <class Call>
int64_t transfer_vec_full(int fd, const struct iovec* list, int count, bool reading, Call call) {
    if (count > IOV_MAX) {
        errno = EINVAL;
        return -1;
    }
    iovec local[IOV_MAX];
    size_t total = 0;
    for (int i = 0; i < count; ++i) {
        if (list[i].iov_len > static_cast<size_t>(SSIZE_MAX) - total) {
            errno = EINVAL;
            return -1;
        }
        total += list[i].iov_len;
        local[i] = list[i];
    }
    int first = 0;
    size_t done = 0;
    uint32_t stalls = 0;
    while (done < total) {
        while (local[first].iov_len == 0) ++first;
        ssize_t n = call(local + first, count - first, done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            stalls = 0;
            auto left = static_cast<size_t>(n);
            while (left > 0) {
                if (left >= local[first].iov_len) {
                    left -= local[first].iov_len;
                    local[first].iov_len = 0;
                    ++first;
                } else {
                    local[first].iov_base = static_cast<char*>(local[first].iov_base) + left;
                    local[first].iov_len -= left;
                    left = 0;
                }
            }
            continue;
        }
        if (n == 0) {
            if (reading) break;
            errno = EIO;
        } else if (retry_after(fd, reading ? POLLIN : POLLOUT, &stalls)) {
            continue;
        }
        map_device_errno(fd);
        return -1;
    }
    return static_cast<int64_t>(done);
}

off_t at(int64_t off, size_t done) { return static_cast<off_t>(static_cast<uint64_t>(off) + done); }

// A pipe, FIFO or terminal opened for writing is made non-blocking once it
// is open (the open itself waits for a FIFO's reader, as it must): its
// description is this handle's own, and a write then takes what fits and
// waits for the rest together with the stop request, rather than blocking
// in the call until a reader that may never read has taken all of it.
void own_stream_nonblocking(int fd, int oflag) {
    if ((oflag & O_ACCMODE) == O_RDONLY) return;
    struct stat st;
    if (fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || (S_ISCHR(st.st_mode) && isatty(fd) == 1))) return;
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0 && !(fl & O_NONBLOCK)) (void)fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

int open_retry(const char* path, int oflag, mode_t mode) {
    int fd;
    do {
        fd = open(path, oflag, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) own_stream_nonblocking(fd, oflag);
    return fd;
}

bool is_fifo(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISFIFO(st.st_mode);
}

// Opens a FIFO for writing only, once a reader has it open (a reader that
// waits in its own open counts). The wait looks at the stop request of the
// open (os_file_open_within) every PL_STOP_POLL_MS, or at once when the
// request can wake it; -1 with errno EINTR when it is stopped.
int open_fifo_writer(const char* path, int oflag) {
    for (;;) {
        int fd = open_retry(path, oflag | O_WRONLY | O_NONBLOCK, 0);
        if (fd >= 0) {
            // Writes block while the reader is slow, as a pipe's do.
            int fl = fcntl(fd, F_GETFL);
            if (fl >= 0 && fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0) return fd;
            int e = errno;
            close(fd);
            errno = e;
            return -1;
        }
        if (errno != ENXIO) return -1;  // ENXIO: no reader yet
        if (stop_flag_sleep(os_io_stop, PL_STOP_POLL_MS)) {
            errno = EINTR;
            return -1;
        }
    }
}

// --- the kind's operations ---

uint64_t local_init(const char* path, uint32_t flags) {
    if (!PL_CHECK(TAG, path)) {
        errno = EINVAL;
        return 0;
    }
    int oflag;
    if (flags & OS_PF_RDONLY)
        oflag = O_RDONLY;
    else if (flags & OS_PF_WRONLY)
        oflag = O_WRONLY;
    else if (flags & OS_PF_RDWR)
        oflag = O_RDWR;
    else
        oflag = O_RDONLY;
    mode_t mode = 0;
    if (flags & OS_PF_CREATE) {
        oflag |= O_CREAT;
        mode = 0644;
    }
    if (flags & OS_PF_TRUNC) oflag |= O_TRUNC;
    // OS_PF_APPEND is deliberately not O_APPEND: on this system O_APPEND
    // sends positioned writes to the end of the file too, and this kind
    // writes at the offsets it is given. A caller that appends seeks to the
    // end itself. Nor is O_NONBLOCK: the open of a FIFO must wait for its
    // other end (a non-blocking one fails for writing, and a reading one
    // finds the end of the data at once); a stream opened for writing is
    // made non-blocking once open (own_stream_nonblocking).
    oflag |= O_CLOEXEC;

    // An output that is a FIFO is its reader's writer only: opened
    // read-write, it would be a reader of its own FIFO, and its writes would
    // never find the reader gone.
    if ((flags & OS_PF_CREATE) && (oflag & O_ACCMODE) == O_RDWR && is_fifo(path)) {
        int fd = open_fifo_writer(path, O_CLOEXEC);
        return fd < 0 ? 0 : static_cast<uint64_t>(fd) + 1;
    }
    int fd = open_retry(path, oflag, mode);
    if (fd < 0 && (flags & OS_PF_CREATE) && errno == ENOENT) {
        // A directory that cannot be made fails the open with its own
        // reason (no permission, a file in its place), not with the missing
        // name the open met.
        if (os_mkdirs_parent(path) != 0) return 0;
        fd = open_retry(path, oflag, mode);
    }
    if (fd < 0) return 0;
    return static_cast<uint64_t>(fd) + 1;
}

uint64_t local_init2(const char* path, uint32_t access, uint32_t /*share*/, uint32_t disposition,
                     uint32_t /*attributes*/) {
    if (!PL_CHECK(TAG, path)) {
        errno = EINVAL;
        return 0;
    }
    if (disposition == 1 && os_file_exist(path) != -1) {
        errno = EEXIST;
        return 0;
    }
    return local_init(path, os_access_to_pf(access, disposition));
}

uint64_t local_init3(const char* path, int sysflags, uint32_t mode) {
    if (!PL_CHECK(TAG, path)) {
        errno = EINVAL;
        return 0;
    }
    int fd = open_retry(path, sysflags | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return 0;
    return static_cast<uint64_t>(fd) + 1;
}

int local_exit(uint64_t file) {
    if (!PL_CHECK_TEXT(TAG, file, "file")) return 0;
    // On Linux the descriptor is released even when close reports EINTR.
    if (close(fd_of(file)) == 0 || errno == EINTR) return 1;
    return 0;
}

int64_t local_read(uint64_t file, void* data, size_t len) {
    if (!PL_CHECK_TEXT(TAG, file && data, "file && data")) return -1;
    return os_fd_read_full(fd_of(file), data, len, -1);
}

int64_t local_writ(uint64_t file, const void* data, size_t len) {
    if (!PL_CHECK_TEXT(TAG, file && data, "file && data")) return -1;
    return os_fd_write_full(fd_of(file), data, len, -1);
}

int64_t local_pread(uint64_t file, void* data, size_t len, int64_t off) {
    if (!PL_CHECK_TEXT(TAG, file && data, "file && data")) return -1;
    if (off < 0) {
        errno = EINVAL;
        return -1;
    }
    return os_fd_read_full(fd_of(file), data, len, off);
}

int64_t local_pwrit(uint64_t file, const void* data, size_t len, int64_t off) {
    if (!PL_CHECK_TEXT(TAG, file && data, "file && data")) return -1;
    if (off < 0) {
        errno = EINVAL;
        return -1;
    }
    return os_fd_write_full(fd_of(file), data, len, off);
}

int64_t local_readv(uint64_t file, const struct iovec* list, int count) {
    if (!PL_CHECK_TEXT(TAG, file && list && count > 0, "file && list && size")) return -1;
    int fd = fd_of(file);
    return transfer_vec_full(fd, list, count, true,
                             [fd](const iovec* v, int n, size_t) { return ::readv(fd, v, n); });
}

int64_t local_writv(uint64_t file, const struct iovec* list, int count) {
    if (!PL_CHECK_TEXT(TAG, file && list && count > 0, "file && list && size")) return -1;
    int fd = fd_of(file);
    return transfer_vec_full(fd, list, count, false,
                             [fd](const iovec* v, int n, size_t) { return ::writev(fd, v, n); });
}

// The positioned vector forms use the system's own positioned calls, so the
// descriptor's offset never moves.
int64_t local_preadv(uint64_t file, const struct iovec* list, int count, int64_t off) {
    if (!PL_CHECK_TEXT(TAG, file && list && count > 0, "file && list && size")) return -1;
    if (off < 0) {
        errno = EINVAL;
        return -1;
    }
    int fd = fd_of(file);
    return transfer_vec_full(fd, list, count, true, [fd, off](const iovec* v, int n, size_t done) {
        return ::preadv(fd, v, n, at(off, done));
    });
}

int64_t local_pwritv(uint64_t file, const struct iovec* list, int count, int64_t off) {
    if (!PL_CHECK_TEXT(TAG, file && list && count > 0, "file && list && size")) return -1;
    if (off < 0) {
        errno = EINVAL;
        return -1;
    }
    int fd = fd_of(file);
    return transfer_vec_full(fd, list, count, false, [fd, off](const iovec* v, int n, size_t done) {
        return ::pwritev(fd, v, n, at(off, done));
    });
}

int local_sync(uint64_t file) {
    if (!PL_CHECK_TEXT(TAG, file, "file")) return 0;
    return os_fd_sync(fd_of(file));
}

int local_truncate(uint64_t file, int64_t len) {
    if (!PL_CHECK_TEXT(TAG, file, "file")) return 0;
    int r;
    do {
        r = ftruncate(fd_of(file), static_cast<off_t>(len));
    } while (r != 0 && errno == EINTR);
    return r == 0;
}

int64_t local_seek(uint64_t file, int64_t off, int whence) {
    if (!PL_CHECK_TEXT(TAG, file, "file")) return -1;
    return lseek(fd_of(file), static_cast<off_t>(off), whence);
}

int64_t local_offset(uint64_t file) {
    if (!PL_CHECK_TEXT(TAG, file, "file")) return -1;
    return lseek(fd_of(file), 0, SEEK_CUR);
}

// Size without reading any data: a regular file's (or directory's) size,
// a block device's size, the end offset of a character device that has one
// (memory-like devices), and 0 for everything else (FIFOs, sockets, streams
// such as /dev/urandom). Keeps the descriptor's offset.
int64_t fd_size(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        LOG2(LOG2_DBG | LOG2_ERRNO, TAG, "fstat error: ");
        return -1;
    }
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return st.st_size;
    if (S_ISBLK(st.st_mode)) {
        uint64_t size = 0;
        if (!block_dev_size(fd, &size)) {
            LOG2(LOG2_WARN, TAG, "BLKGETSIZE64 error\n");
            return 0;
        }
        return static_cast<int64_t>(size);
    }
    if (S_ISCHR(st.st_mode)) {
        int e = errno;
        off_t cur = lseek(fd, 0, SEEK_CUR);
        off_t end = cur >= 0 ? lseek(fd, 0, SEEK_END) : -1;
        if (end >= 0) lseek(fd, cur, SEEK_SET);
        errno = e;
        if (end > 0) return end;
    }
    return 0;
}

int64_t local_size(uint64_t file) {
    if (!PL_CHECK_TEXT(TAG, file, "file")) return -1;
    return fd_size(fd_of(file));
}

int local_info(int fd, os_file_info* info) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        LOG2(LOG2_DBG | LOG2_ERRNO, TAG, "fstat error: ");
        return 0;
    }
    info->type = OS_FILE_TYPE_FILE;
    info->sector_size = 512;
    if (S_ISBLK(st.st_mode)) {
        info->type = OS_FILE_TYPE_BLOCK;
        int ss = 0;
        if (ioctl(fd, BLKSSZGET, &ss) == 0 && ss > 0)
            info->sector_size = static_cast<uint32_t>(ss);
        else
            LOG2(LOG2_WARN, TAG, "BLKSSZGET error\n");
    } else if (S_ISDIR(st.st_mode)) {
        info->type = OS_FILE_TYPE_DIR;
    }
    int64_t size = fd_size(fd);
    if (size == -1) {
        LOG2(LOG2_DBG, TAG, "info->size == -1 get failed\n");
        return 0;
    }
    info->size = static_cast<uint64_t>(size);
    off_t off = lseek(fd, 0, SEEK_CUR);
    info->offset = off < 0 ? 0 : static_cast<uint64_t>(off);
    return 1;
}

// What a descriptor is, from its mode (and, for a character device,
// whether it is a terminal).
uint32_t kind_of(int fd, mode_t mode) {
    if (S_ISREG(mode)) return OS_FILE_KIND_REGULAR;
    if (S_ISBLK(mode)) return OS_FILE_KIND_BLOCK;
    if (S_ISDIR(mode)) return OS_FILE_KIND_DIR;
    if (S_ISFIFO(mode)) return OS_FILE_KIND_FIFO;
    if (S_ISSOCK(mode)) return OS_FILE_KIND_SOCKET;
    return isatty(fd) ? OS_FILE_KIND_TERMINAL : OS_FILE_KIND_CHAR;
}

int local_stat(int fd, os_file_attr* attr) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        LOG2(LOG2_DBG | LOG2_ERRNO, TAG, "fstat error: ");
        return 0;
    }
    os_stat_to_attr(&st, attr);
    return 1;
}

// A time with zero seconds is not supplied and stays as it is; each of the
// access and modification times is decided by its own seconds.
int local_set_times(int fd, const os_file_times* t) {
    struct timespec ts[2];
    ts[0] = t->atime.sec ? timespec{static_cast<time_t>(t->atime.sec), static_cast<long>(t->atime.nsec)}
                         : timespec{0, UTIME_OMIT};
    ts[1] = t->mtime.sec ? timespec{static_cast<time_t>(t->mtime.sec), static_cast<long>(t->mtime.nsec)}
                         : timespec{0, UTIME_OMIT};
    if (futimens(fd, ts) == 0) return 1;
    struct stat st;
    if (fstat(fd, &st) != 0) return 0;
    struct timeval tv[2];
    tv[0] = t->atime.sec ? timeval{static_cast<time_t>(t->atime.sec), static_cast<suseconds_t>(t->atime.nsec / 1000)}
                         : timeval{st.st_atim.tv_sec, st.st_atim.tv_nsec / 1000};
    tv[1] = t->mtime.sec ? timeval{static_cast<time_t>(t->mtime.sec), static_cast<suseconds_t>(t->mtime.nsec / 1000)}
                         : timeval{st.st_mtim.tv_sec, st.st_mtim.tv_nsec / 1000};
    return futimes(fd, tv) == 0;
}

int local_lock(int fd, const os_file_lock_req* req) {
    struct flock fl{};
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(req->start);
    fl.l_len = static_cast<off_t>(req->length);
    if (req->op == OS_FILE_UNLOCK)
        fl.l_type = F_UNLCK;
    else if ((req->op & 0xf) == OS_FILE_LOCK_READ)
        fl.l_type = F_RDLCK;
    else
        fl.l_type = F_WRLCK;
    int cmd = (req->op & OS_FILE_LOCK_NOWAIT) ? F_SETLK : F_SETLKW;
    int r;
    do {
        r = fcntl(fd, cmd, &fl);
    } while (r != 0 && errno == EINTR);
    return r == 0;
}

template <class T>
T* arg_as(void* arg, size_t len) {
    if (!arg || len < sizeof(T)) {
        errno = EINVAL;
        return nullptr;
    }
    return static_cast<T*>(arg);
}

int local_ioctl(uint64_t file, uint32_t code, void* arg, size_t len) {
    int err = errno;  // the error class request reports the caller's errno
    if (!PL_CHECK_TEXT(TAG, file, "file")) return 0;
    int fd = fd_of(file);
    switch (code) {
    case OS_FILE_GET_INFO: {
        auto* info = arg_as<os_file_info>(arg, len);
        return info ? local_info(fd, info) : 0;
    }
    case OS_FILE_GET_ERROR: {
        auto* out = arg_as<uint64_t>(arg, len);
        if (!out) return 0;
        *out = static_cast<uint64_t>(os_fd_err_class(fd, err));
        errno = err;
        return 1;
    }
    case OS_FILE_GET_STAT: {
        auto* attr = arg_as<os_file_attr>(arg, len);
        return attr ? local_stat(fd, attr) : 0;
    }
    case OS_FILE_SET_TIMES: {
        auto* t = arg_as<os_file_times>(arg, len);
        return t ? local_set_times(fd, t) : 0;
    }
    case OS_FILE_LOCK: {
        auto* req = arg_as<os_file_lock_req>(arg, len);
        return req ? local_lock(fd, req) : 0;
    }
    case OS_FILE_SET_READ_TIMEOUT:
    case OS_FILE_SET_WRITE_TIMEOUT:
        return 1;
    case OS_FILE_CHMOD: {
        auto* mode = arg_as<uint32_t>(arg, len);
        return mode ? fchmod(fd, static_cast<mode_t>(*mode)) == 0 : 0;
    }
    case OS_FILE_CHOWN: {
        auto* owner = arg_as<os_file_owner>(arg, len);
        return owner ? fchown(fd, owner->uid, owner->gid) == 0 : 0;
    }
    case OS_FILE_GET_CAPS: {
        auto* caps = arg_as<os_file_caps>(arg, len);
        return caps ? os_fd_caps(fd, caps) : 0;
    }
    default:
        errno = EPERM;
        return 0;
    }
}

}  // namespace

int64_t os_fd_read_full(int fd, void* data, size_t len, int64_t off) {
    auto* p = static_cast<char*>(data);
    return transfer_full(fd, len, true, [=](size_t done, size_t n) {
        return off < 0 ? ::read(fd, p + done, n) : ::pread(fd, p + done, n, at(off, done));
    });
}

int64_t os_fd_write_full(int fd, const void* data, size_t len, int64_t off) {
    auto* p = static_cast<const char*>(data);
    const write_way way = off < 0 ? stream_write_way(fd) : write_way::whole;
    return transfer_full(fd, len, false, [=](size_t done, size_t n) -> ssize_t {
        switch (way) {
        case write_way::send: return ::send(fd, p + done, n, MSG_DONTWAIT);
        case write_way::piece: return ::write(fd, p + done, n < PIPE_BUF ? n : PIPE_BUF);
        case write_way::whole: break;
        }
        return off < 0 ? ::write(fd, p + done, n) : ::pwrite(fd, p + done, n, at(off, done));
    });
}

int os_fd_sync(int fd) {
    int r;
    do {
        r = fsync(fd);
    } while (r != 0 && errno == EINTR);
    // EINVAL and EROFS: the descriptor is something that cannot be
    // synchronised (a pipe, a terminal); there is nothing to flush.
    return r == 0 || errno == EINVAL || errno == EROFS;
}

int os_fd_caps(int fd, os_file_caps* caps) {
    const int e = errno;
    struct stat st;
    const int fl = fstat(fd, &st) == 0 ? fcntl(fd, F_GETFL) : -1;
    if (fl < 0) {
        LOG2(LOG2_DBG | LOG2_ERRNO, TAG, "fstat error: ");
        return 0;
    }
    *caps = os_file_caps{};
    caps->kind = kind_of(fd, st.st_mode);
    // The trial seek moves nothing: it asks whether the descriptor has
    // positions at all.
    caps->positioned = lseek(fd, 0, SEEK_CUR) >= 0;
    const bool stored = caps->kind == OS_FILE_KIND_REGULAR || caps->kind == OS_FILE_KIND_BLOCK;
    caps->size_known = stored;
    caps->size_fixed = caps->kind == OS_FILE_KIND_BLOCK;
    caps->rereadable = stored && caps->positioned && (fl & O_ACCMODE) != O_WRONLY;
    caps->append = (fl & O_APPEND) != 0;
    errno = e;
    return 1;
}

int os_fd_err_class(int fd, int err) {
    if (err == EIO && fd >= 0) {
        struct stat st;
        uint64_t size = 0;
        if (fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && (!block_dev_size(fd, &size) || size == 0))
            return OS_FILE_ERR_GONE;
    }
    return os_file_err_class(0, err);
}

const os_file_ops os_local_file_ops = {
    .name = "file",
    .init = local_init,
    .init2 = local_init2,
    .init3 = local_init3,
    .exit = local_exit,
    .read = local_read,
    .writ = local_writ,
    .pread = local_pread,
    .pwrit = local_pwrit,
    .readv = local_readv,
    .writv = local_writv,
    .preadv = local_preadv,
    .pwritv = local_pwritv,
    .sync = local_sync,
    .truncate = local_truncate,
    .seek = local_seek,
    .offset = local_offset,
    .size = local_size,
    .ioctl = local_ioctl,
};
