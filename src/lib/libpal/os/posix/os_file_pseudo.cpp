// The pseudo-file kinds: "stdin", "stdout", "null", "zero" and "random".
// "stdin" and "stdout" hold the descriptor plus one as their token ("stdin"
// 1; "stdout" 2, or its own descriptor of the same file, see stdout_init);
// the others hold 1 and no descriptor.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "libpal/basic/pl_assert.h"
#include "libpal/memory/random.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_fileutil.h"
#include "libpal/os/posix/os_file_kinds.h"

namespace {

constexpr const char* TAG = "pal";

bool check_token(uint64_t file) { return PL_CHECK_TEXT(TAG, file, "file"); }

// --- operations shared by the pseudo-files ---

int os_comm_file_sync(uint64_t file) { return check_token(file) ? 1 : 0; }

int os_comm_file_truncate(uint64_t file, int64_t) { return check_token(file) ? 1 : 0; }

int64_t os_comm_file_seek(uint64_t file, int64_t, int) { return check_token(file) ? 0 : -1; }

int64_t os_comm_file_offset(uint64_t file) { return check_token(file) ? 0 : -1; }

int64_t os_comm_file_size(uint64_t file) {
    check_token(file);
    return 0;
}

int os_comm_file_ioctl(uint64_t file, uint32_t code, void* arg, size_t len) {
    if (!check_token(file)) return 0;
    if (code == OS_FILE_GET_INFO && arg && len >= sizeof(os_file_info)) {
        auto* info = static_cast<os_file_info*>(arg);
        info->type = OS_FILE_TYPE_VIRTUAL;
        info->size = 0;
        info->offset = 0;
        info->sector_size = 512;
        return 1;
    }
    if (code == OS_FILE_GET_ERROR && arg && len >= sizeof(uint64_t)) {
        *static_cast<uint64_t*>(arg) = 0;
        return 1;
    }
    errno = code == OS_FILE_GET_INFO || code == OS_FILE_GET_ERROR ? EINVAL : EPERM;
    return 0;
}

// What each pseudo-file can do (OS_FILE_GET_CAPS). "null" takes writes at
// any offset and reads nothing; "zero" has zero bytes at every offset;
// "random" has new bytes at every read. None has a size.
constexpr os_file_caps k_null_caps{.kind = OS_FILE_KIND_NULL, .positioned = 1};
constexpr os_file_caps k_zero_caps{.kind = OS_FILE_KIND_ZERO, .positioned = 1, .rereadable = 1};
constexpr os_file_caps k_random_caps{.kind = OS_FILE_KIND_RANDOM, .positioned = 1};

template <const os_file_caps& Caps>
int pseudo_ioctl(uint64_t file, uint32_t code, void* arg, size_t len) {
    if (code != OS_FILE_GET_CAPS) return os_comm_file_ioctl(file, code, arg, len);
    if (!check_token(file)) return 0;
    if (!arg || len < sizeof(os_file_caps)) {
        errno = EINVAL;
        return 0;
    }
    *static_cast<os_file_caps*>(arg) = Caps;
    return 1;
}

// The standard streams also answer what their descriptors are: their stat
// (OS_FILE_GET_STAT), and what they can do (OS_FILE_GET_CAPS), where only
// one that is `positioned` has positions and a size. 1, or 0 with errno.
bool std_fd_code(uint32_t code) { return code == OS_FILE_GET_CAPS || code == OS_FILE_GET_STAT; }

int std_fd_ioctl(int fd, bool positioned, uint64_t file, uint32_t code, void* arg, size_t len) {
    if (!check_token(file)) return 0;
    if (!arg || len < (code == OS_FILE_GET_CAPS ? sizeof(os_file_caps) : sizeof(os_file_attr))) {
        errno = EINVAL;
        return 0;
    }
    if (code == OS_FILE_GET_STAT) {
        struct stat st;
        if (fstat(fd, &st) != 0) return 0;
        os_stat_to_attr(&st, static_cast<os_file_attr*>(arg));
        return 1;
    }
    auto* caps = static_cast<os_file_caps*>(arg);
    if (!os_fd_caps(fd, caps)) return 0;
    caps->std_stream = 1;
    caps->positioned = caps->size_known = positioned;
    caps->rereadable = positioned && caps->rereadable;
    return 1;
}

uint64_t token_one(const char*, uint32_t) { return 1; }
int exit_keep(uint64_t) { return 1; }

// --- "stdin" and "stdout" ---

// Standard input reads on from wherever descriptor 0 stands, standard output
// writes on at wherever descriptor 1 stands. When one is a regular file or a
// block device it can also be positioned, counted from where its descriptor
// stood when this process first opened that file (a shell may hand over a
// file already read or written in part): that place is its offset 0.
// Standard output opened for appending (">>") writes at the end of its file
// wherever it stands. A pipe, a terminal or a character device cannot be
// positioned; a seek or a positioned transfer of it fails with ESPIPE.
struct std_origin {
    bool known;       // the file below was seen
    dev_t dev;        // its identity
    ino_t ino;
    dev_t rdev;
    bool positioned;  // a regular file or a block device
    bool block;
    int64_t base;     // the descriptor's offset at the first open
};

std::mutex g_std_mu;
std_origin g_std[2]{};  // descriptors 0 and 1

// Notes the file the descriptor holds now; the origin of a file already
// seen stays as it was, so that a stream opened again keeps its offsets.
void std_note_origin(int fd) {
    struct stat st;
    const bool seen = fstat(fd, &st) == 0;
    std::lock_guard<std::mutex> g(g_std_mu);
    std_origin& kept = g_std[fd];
    if (!seen) {
        kept = {};
        return;
    }
    if (kept.known && kept.dev == st.st_dev && kept.ino == st.st_ino && kept.rdev == st.st_rdev) return;
    std_origin o{};
    o.known = true;
    o.dev = st.st_dev;
    o.ino = st.st_ino;
    o.rdev = st.st_rdev;
    o.block = S_ISBLK(st.st_mode);
    if (S_ISREG(st.st_mode) || o.block) {
        off_t at = lseek(fd, 0, SEEK_CUR);
        o.positioned = at >= 0;
        o.base = at >= 0 ? static_cast<int64_t>(at) : 0;
    }
    kept = o;
}

// The origin for an operation that positions; false with errno ESPIPE for
// a stream that cannot be positioned.
bool std_positioned(int fd, std_origin* o) {
    {
        std::lock_guard<std::mutex> g(g_std_mu);
        *o = g_std[fd];
    }
    if (o->positioned) return true;
    errno = ESPIPE;
    return false;
}

// Where the file's data ends, as an offset of the descriptor; -1 with errno.
int64_t std_end(int fd, const std_origin& o) {
    if (o.block) {
        uint64_t size = 0;
        if (ioctl(fd, BLKGETSIZE64, &size) != 0) return -1;
        return static_cast<int64_t>(size);
    }
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

// The descriptor's offset of off counted from the origin; false with errno.
bool std_at(int fd, int64_t off, int64_t* at) {
    std_origin o;
    if (!std_positioned(fd, &o)) return false;
    if (off < 0 || __builtin_add_overflow(o.base, off, at)) {
        errno = EINVAL;
        return false;
    }
    return true;
}

// Whether descriptor fd was opened for the way its kind moves data
// (standard input read, standard output written); false with errno EBADF
// otherwise, as on a closed descriptor: a stream closed at the start has a
// stand-in opened the other way round (os_console_hold_std_fds), which no
// run may take for its input or output.
bool std_usable(int fd) {
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0) return false;
    const int mode = fl & O_ACCMODE;
    if (mode == O_RDWR || mode == (fd == 0 ? O_RDONLY : O_WRONLY)) return true;
    errno = EBADF;
    return false;
}

template <int Fd>
uint64_t std_init(const char*, uint32_t) {
    if (!std_usable(Fd)) return 0;
    std_note_origin(Fd);
    return Fd + 1;
}

int64_t stdin_read(uint64_t file, void* data, size_t len) {
    if (!PL_CHECK_TEXT(TAG, file && data, "file && data")) return -1;
    if (len == 0) return 0;
    return os_fd_read_full(0, data, len, -1);
}

constexpr uint64_t k_fd1_token = 2;

int token_fd(uint64_t file) { return static_cast<int>(file - 1); }

// Whether descriptor 1 is a pipe, a FIFO or a terminal that is the same
// one when opened again. A pseudo-terminal's master is not: every open of
// it makes a new terminal.
bool stdout_reopens(const struct stat& st) {
    if (S_ISFIFO(st.st_mode)) return true;
    int n = 0;
    return S_ISCHR(st.st_mode) && isatty(1) == 1 && ioctl(1, TIOCGPTN, &n) != 0;
}

// A pipe, FIFO or terminal on descriptor 1 is written through a description
// of its own: /proc/self/fd/1 opened again, non-blocking, so that a write
// takes what fits and waits for the rest together with the stop request.
// Descriptor 1's own description is shared with the shell and the other
// processes of the pipeline, whose mode is not this process's to change.
// Where it cannot be opened again (a socket, a terminal's master, no /proc,
// no permission), descriptor 1 itself is written; its token is then 2. A
// file or a disk (positioned) is always written through descriptor 1.
uint64_t stdout_init(const char*, uint32_t) {
    if (!std_usable(1)) return 0;
    std_note_origin(1);
    struct stat st;
    if (fstat(1, &st) != 0 || !stdout_reopens(st)) return k_fd1_token;
    int fd;
    do {
        fd = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    struct stat own;
    if (fd < 0) return k_fd1_token;
    if (fstat(fd, &own) != 0 || own.st_dev != st.st_dev || own.st_ino != st.st_ino || own.st_rdev != st.st_rdev) {
        close(fd);
        return k_fd1_token;
    }
    return static_cast<uint64_t>(fd) + 1;
}

int stdout_exit(uint64_t file) {
    if (file != k_fd1_token) close(token_fd(file));
    return 1;
}

int64_t stdout_writ(uint64_t file, const void* data, size_t len) {
    if (!PL_CHECK_TEXT(TAG, file && data, "file && data")) return -1;
    if (len == 0) return 0;
    return os_fd_write_full(token_fd(file), data, len, -1);
}

template <int Fd>
int64_t std_pread(uint64_t file, void* data, size_t len, int64_t off) {
    if (!PL_CHECK_TEXT(TAG, file && data, "file && data")) return -1;
    int64_t at;
    if (!std_at(Fd, off, &at)) return -1;
    if (len == 0) return 0;
    return os_fd_read_full(Fd, data, len, at);
}

int64_t stdout_pwrit(uint64_t file, const void* data, size_t len, int64_t off) {
    if (!PL_CHECK_TEXT(TAG, file && data, "file && data")) return -1;
    int64_t at;
    if (!std_at(1, off, &at)) return -1;
    if (len == 0) return 0;
    return os_fd_write_full(1, data, len, at);
}

int stdout_sync(uint64_t file) {
    if (!check_token(file)) return 0;
    return os_fd_sync(token_fd(file));
}

template <int Fd>
int64_t std_seek(uint64_t file, int64_t off, int whence) {
    if (!check_token(file)) return -1;
    std_origin o;
    if (!std_positioned(Fd, &o)) return -1;
    int64_t from;
    if (whence == SEEK_SET) {
        from = o.base;
    } else if (whence == SEEK_CUR) {
        from = lseek(Fd, 0, SEEK_CUR);
    } else if (whence == SEEK_END) {
        from = std_end(Fd, o);
    } else {
        errno = EINVAL;
        return -1;
    }
    if (from < 0) return -1;
    int64_t to;
    if (__builtin_add_overflow(from, off, &to) || to < o.base) {
        errno = EINVAL;
        return -1;
    }
    if (lseek(Fd, static_cast<off_t>(to), SEEK_SET) < 0) return -1;
    return to - o.base;
}

template <int Fd>
int64_t std_offset(uint64_t file) {
    if (!check_token(file)) return -1;
    std_origin o;
    if (!std_positioned(Fd, &o)) return -1;
    off_t at = lseek(Fd, 0, SEEK_CUR);
    if (at < 0) return -1;
    return at > o.base ? static_cast<int64_t>(at) - o.base : 0;
}

// The bytes from the origin to the end of the data; 0 (not known) for a
// stream that cannot be positioned.
template <int Fd>
int64_t std_size(uint64_t file) {
    if (!check_token(file)) return -1;
    std_origin o;
    if (!std_positioned(Fd, &o)) return 0;
    int64_t end = std_end(Fd, o);
    if (end < 0) return -1;
    return end > o.base ? end - o.base : 0;
}

template <int Fd>
int std_ioctl(uint64_t file, uint32_t code, void* arg, size_t len) {
    if (std_fd_code(code)) {
        std_origin o;
        const int e = errno;
        const bool positioned = std_positioned(Fd, &o);
        errno = e;
        return std_fd_ioctl(Fd, positioned, file, code, arg, len);
    }
    int r = os_comm_file_ioctl(file, code, arg, len);
    if (r != 1 || code != OS_FILE_GET_INFO) return r;
    auto* info = static_cast<os_file_info*>(arg);
    int64_t size = std_size<Fd>(file);
    if (size < 0) return 0;
    int64_t at = std_offset<Fd>(file);
    info->size = static_cast<uint64_t>(size);
    info->offset = at > 0 ? static_cast<uint64_t>(at) : 0;
    return 1;
}

// --- "null", "zero", "random" ---

// "null" discards what is written, wherever it is written, and is empty:
// a read at any offset is at its end.
int64_t null_writ(uint64_t file, const void* data, size_t len) {
    if (!PL_CHECK_TEXT(TAG, file && data, "file && data")) return -1;
    return static_cast<int64_t>(len);
}

int64_t null_pwrit(uint64_t file, const void* data, size_t len, int64_t) { return null_writ(file, data, len); }

int64_t null_read(uint64_t file, void* data, size_t) {
    if (!PL_CHECK_TEXT(TAG, file && data, "file && data")) return -1;
    return 0;
}

int64_t null_pread(uint64_t file, void* data, size_t len, int64_t) { return null_read(file, data, len); }

// "zero" and "random" have the same bytes at every offset.
int64_t zero_read(uint64_t file, void* data, size_t len) {
    if (!PL_CHECK_TEXT(TAG, file && data, "file && data")) return -1;
    if (len) std::memset(data, 0, len);
    return static_cast<int64_t>(len);
}

int64_t zero_pread(uint64_t file, void* data, size_t len, int64_t) { return zero_read(file, data, len); }

int64_t random_read(uint64_t file, void* buf, size_t len) {
    if (!PL_CHECK_TEXT(TAG, file && buf, "file && buf")) return -1;
    if (len == 0) return 0;
    memory_random(buf, len);
    return static_cast<int64_t>(len);
}

int64_t random_pread(uint64_t file, void* buf, size_t len, int64_t) { return random_read(file, buf, len); }

}  // namespace

const os_file_ops os_stdout_file_ops = {
    .name = "stdout",
    .init = stdout_init,
    .exit = stdout_exit,
    .writ = stdout_writ,
    .pread = std_pread<1>,
    .pwrit = stdout_pwrit,
    .sync = stdout_sync,
    .truncate = os_comm_file_truncate,
    .seek = std_seek<1>,
    .offset = std_offset<1>,
    .size = std_size<1>,
    .ioctl = std_ioctl<1>,
};

const os_file_ops os_stdin_file_ops = {
    .name = "stdin",
    .init = std_init<0>,
    .exit = exit_keep,
    .read = stdin_read,
    .pread = std_pread<0>,
    .sync = os_comm_file_sync,
    .truncate = os_comm_file_truncate,
    .seek = std_seek<0>,
    .offset = std_offset<0>,
    .size = std_size<0>,
    .ioctl = std_ioctl<0>,
};

const os_file_ops os_null_file_ops = {
    .name = "null",
    .init = token_one,
    .exit = exit_keep,
    .read = null_read,
    .writ = null_writ,
    .pread = null_pread,
    .pwrit = null_pwrit,
    .sync = os_comm_file_sync,
    .truncate = os_comm_file_truncate,
    .seek = os_comm_file_seek,
    .offset = os_comm_file_offset,
    .size = os_comm_file_size,
    .ioctl = pseudo_ioctl<k_null_caps>,
};

const os_file_ops os_zero_file_ops = {
    .name = "zero",
    .init = token_one,
    .exit = exit_keep,
    .read = zero_read,
    .pread = zero_pread,
    .seek = os_comm_file_seek,
    .offset = os_comm_file_offset,
    .size = os_comm_file_size,
    .ioctl = pseudo_ioctl<k_zero_caps>,
};

const os_file_ops os_random_file_ops = {
    .name = "random",
    .init = token_one,
    .exit = exit_keep,
    .read = random_read,
    .pread = random_pread,
    .seek = os_comm_file_seek,
    .offset = os_comm_file_offset,
    .size = os_comm_file_size,
    .ioctl = pseudo_ioctl<k_random_caps>,
};
