/*
 * Read- and write-fault injection for tests, loaded with LD_PRELOAD.
 *
 * Descriptors opened on one named file are tracked (through open, open64,
 * openat, openat64 and their fortified forms, dup, dup2, dup3, fcntl
 * F_DUPFD, close; the standard descriptors 0 to 2 a program inherits are
 * looked at when the library loads, so "prog < file" counts), and reads of
 * them through read, pread and pread64 (and the fortified forms) and writes
 * through write, pwrite, pwrite64, writev, pwritev and pwritev64 are
 * disturbed as the environment says:
 *
 *   KXDD_FI_PATH        the file (or device node); matched by identity, so
 *                       any path naming it counts (device nodes by their
 *                       device number)
 *   KXDD_FI_RANGES      "start-end,start-end": byte ranges [start, end) the
 *                       errors and stalls apply to; unset: the whole file.
 *                       On a stream (a FIFO) the offset of a read is the
 *                       count of bytes read from the descriptor before it
 *   KXDD_FI_ERRNO       a read starting inside a range fails with this errno
 *                       (a name such as EIO or ENODATA, or a number); a read
 *                       starting before a range returns only the bytes in
 *                       front of it, as a device does
 *   KXDD_FI_FAIL_COUNT  only the first K such failures happen, then reads
 *                       succeed (process-wide count)
 *   KXDD_FI_WHOLE       1: a read that touches a range fails as a whole
 *                       (one of the K failures), as a disk fails a read of
 *                       several sectors one of which it cannot read, rather
 *                       than returning the bytes in front of the range
 *   KXDD_FI_SHORT       every read of the file returns at most n bytes
 *   KXDD_FI_STALL_MS    a read touching a range first sleeps this long
 *   KXDD_FI_MARK        a file to which one byte is appended each time such
 *                       a stall begins, so that a test sees a read under way
 *   KXDD_FI_OPEN_WAIT   an open of the file waits until a file of this name
 *                       exists (a byte is appended to KXDD_FI_MARK as the
 *                       wait begins), so that a test holds a program at
 *                       that open for as long as it needs
 *   KXDD_FI_READ_WAIT   a read touching a range waits until a file of this
 *                       name exists (after its stall, when there is one; a
 *                       byte is appended to KXDD_FI_MARK as the wait
 *                       begins), so that a test holds a program in that read
 *                       for as long as it needs
 *   KXDD_FI_FAIL_MARK   a file to which one byte is appended each time a read
 *                       fails by KXDD_FI_ERRNO, so that a test sees the fault
 *                       was met even where the program hides it
 *   KXDD_FI_GONE        1: BLKGETSIZE64 on the file reports size 0, as for
 *                       a device that has been removed
 *   KXDD_FI_END         the data ends at this byte offset: positioned reads
 *                       stop there and reads at or past it return 0, while
 *                       the file's size stays what it is (a source that
 *                       delivers less than it claims)
 *
 * New descriptors (with or without KXDD_FI_PATH):
 *
 *   KXDD_FI_NEW_FD_ERRNO  pipe2 and eventfd fail with this errno (EMFILE: as
 *                         when the process has no descriptor left); not pipe,
 *                         which the sanitizers' runtime uses for its checks
 *
 * Writes (their ranges are separate from the reads'):
 *
 *   KXDD_FI_WRITE_RANGES      "start-end,start-end" byte ranges [start, end)
 *                             the write faults apply to; "start-" runs to the
 *                             end of the file; unset: the whole file
 *   KXDD_FI_WRITE_ERRNO       a write starting inside a range fails with this
 *                             errno; a write starting before a range writes
 *                             only the bytes in front of it, as a disk that
 *                             fills up there does (with ENOSPC)
 *   KXDD_FI_WRITE_SHORT       a write starting inside a range writes at most
 *                             n bytes
 *   KXDD_FI_WRITE_PASS        the first n writes starting inside a range are
 *                             left alone (process-wide count), so that a
 *                             later write of the same place is the one hit
 *   KXDD_FI_WRITE_FAIL_COUNT  only the first K write failures happen, then
 *                             writes succeed (process-wide count)
 *
 * Flushes (fsync and fdatasync of the file):
 *
 *   KXDD_FI_FSYNC_ERRNO       a flush fails with this errno
 *   KXDD_FI_FSYNC_PASS        the first n flushes are left alone
 *                             (process-wide count)
 *   KXDD_FI_FSYNC_FAIL_COUNT  only the first K flush failures happen, then
 *                             flushes succeed (process-wide count)
 *
 * Written in C without sanitizers so that it loads into any program. Only
 * the first 65536 descriptors are tracked.
 */
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#define FI_EXPORT __attribute__((visibility("default")))
#define FI_MAX_FD 65536
#define FI_MAX_RANGES 32

struct fi_range {
    uint64_t start;
    uint64_t end;
};

static struct {
    int active;
    char path[4096];
    int err;
    struct fi_range ranges[FI_MAX_RANGES];
    int nranges;
    size_t short_max;
    long stall_ms;
    char mark[4096];
    char open_wait[4096];
    char read_wait[4096];
    char fail_mark[4096];
    int gone;
    int whole; /* a read touching a range fails as a whole */
    int64_t end; /* -1: no end of its own */
    int werr;
    struct fi_range wranges[FI_MAX_RANGES];
    int nwranges;
    size_t wshort_max;
    int ferr;
} cfg;

static int new_fd_err; /* errno of pipe, pipe2 and eventfd; 0: none */
static long failures_left = -1;       /* -1: unlimited; atomic builtins */
static long write_failures_left = -1; /* the same for writes */
static long write_passes_left = 0;    /* writes in a range still left alone */
static long fsync_failures_left = -1; /* the same for flushes */
static long fsync_passes_left = 0;
static unsigned char tracked[FI_MAX_FD];
static uint64_t stream_read[FI_MAX_FD]; /* bytes read so far from a tracked stream */

/* ---- the real functions ---- */

static void* real_fn(void** slot, const char* name) {
    void* fn = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (!fn) {
        fn = dlsym(RTLD_NEXT, name);
        __atomic_store_n(slot, fn, __ATOMIC_RELEASE);
    }
    return fn;
}
#define REAL(type, name)                  \
    ({                                    \
        static void* slot_;               \
        (type) real_fn(&slot_, #name);    \
    })

typedef int (*open_t)(const char*, int, ...);
typedef int (*openat_t)(int, const char*, int, ...);
typedef int (*open2_t)(const char*, int);
typedef int (*openat2_t)(int, const char*, int);
typedef ssize_t (*read_t)(int, void*, size_t);
typedef ssize_t (*pread_t)(int, void*, size_t, off_t);
typedef ssize_t (*write_t)(int, const void*, size_t);
typedef ssize_t (*pwrite_t)(int, const void*, size_t, off_t);
typedef ssize_t (*writev_t)(int, const struct iovec*, int);
typedef ssize_t (*pwritev_t)(int, const struct iovec*, int, off_t);
typedef int (*close_t)(int);
typedef int (*fsync_t)(int);
typedef int (*dup_t)(int);
typedef int (*dup2_t)(int, int);
typedef int (*dup3_t)(int, int, int);
typedef int (*fcntl_t)(int, int, ...);
typedef int (*ioctl_t)(int, unsigned long, ...);

/* ---- configuration ---- */

static int parse_errno(const char* s) {
    static const struct {
        const char* name;
        int value;
    } names[] = {
        {"EIO", EIO},       {"ENODATA", ENODATA}, {"EREMOTEIO", EREMOTEIO}, {"EILSEQ", EILSEQ},
        {"ENXIO", ENXIO},   {"EINTR", EINTR},     {"EAGAIN", EAGAIN},       {"ENOSPC", ENOSPC},
        {"EBADF", EBADF},   {"EINVAL", EINVAL},   {"ENODEV", ENODEV},       {"ENOMEDIUM", ENOMEDIUM},
        {"EACCES", EACCES}, {"EPERM", EPERM},     {"ETIMEDOUT", ETIMEDOUT}, {"EMFILE", EMFILE},
    };
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
        if (strcmp(s, names[i].name) == 0) return names[i].value;
    return atoi(s);
}

/* "start-end,...": the ranges into r; "start-" runs to the end. Their count. */
static int parse_ranges(const char* s, struct fi_range* r) {
    int n = 0;
    while (*s && n < FI_MAX_RANGES) {
        char* end;
        uint64_t a = strtoull(s, &end, 0);
        if (*end != '-') break;
        const char* from = end + 1;
        uint64_t b = strtoull(from, &end, 0);
        if (end == from) b = UINT64_MAX;
        r[n].start = a;
        r[n].end = b;
        n++;
        if (*end != ',') break;
        s = end + 1;
    }
    return n;
}

static int whole_file(struct fi_range* r) {
    r[0].start = 0;
    r[0].end = UINT64_MAX;
    return 1;
}

static int opened(int fd);
static void append_mark(const char* path, char c);

__attribute__((constructor)) static void fi_init(void) {
    const char* nf = getenv("KXDD_FI_NEW_FD_ERRNO");
    if (nf && *nf) new_fd_err = parse_errno(nf);
    const char* path = getenv("KXDD_FI_PATH");
    if (!path || !*path || strlen(path) >= sizeof cfg.path) return;
    strcpy(cfg.path, path);
    const char* v;
    if ((v = getenv("KXDD_FI_ERRNO")) && *v) cfg.err = parse_errno(v);
    if ((v = getenv("KXDD_FI_RANGES")) && *v) cfg.nranges = parse_ranges(v, cfg.ranges);
    if (cfg.nranges == 0) cfg.nranges = whole_file(cfg.ranges);
    if ((v = getenv("KXDD_FI_SHORT")) && *v) cfg.short_max = strtoull(v, NULL, 0);
    if ((v = getenv("KXDD_FI_STALL_MS")) && *v) cfg.stall_ms = strtol(v, NULL, 0);
    if ((v = getenv("KXDD_FI_MARK")) && *v && strlen(v) < sizeof cfg.mark) strcpy(cfg.mark, v);
    if ((v = getenv("KXDD_FI_OPEN_WAIT")) && *v && strlen(v) < sizeof cfg.open_wait) strcpy(cfg.open_wait, v);
    if ((v = getenv("KXDD_FI_READ_WAIT")) && *v && strlen(v) < sizeof cfg.read_wait) strcpy(cfg.read_wait, v);
    if ((v = getenv("KXDD_FI_FAIL_MARK")) && *v && strlen(v) < sizeof cfg.fail_mark) strcpy(cfg.fail_mark, v);
    if ((v = getenv("KXDD_FI_FAIL_COUNT")) && *v) failures_left = strtol(v, NULL, 0);
    if ((v = getenv("KXDD_FI_GONE")) && *v) cfg.gone = atoi(v);
    if ((v = getenv("KXDD_FI_WHOLE")) && *v) cfg.whole = atoi(v);
    cfg.end = -1;
    if ((v = getenv("KXDD_FI_END")) && *v) cfg.end = (int64_t)strtoll(v, NULL, 0);
    if ((v = getenv("KXDD_FI_WRITE_ERRNO")) && *v) cfg.werr = parse_errno(v);
    if ((v = getenv("KXDD_FI_WRITE_RANGES")) && *v) cfg.nwranges = parse_ranges(v, cfg.wranges);
    if (cfg.nwranges == 0) cfg.nwranges = whole_file(cfg.wranges);
    if ((v = getenv("KXDD_FI_WRITE_SHORT")) && *v) cfg.wshort_max = strtoull(v, NULL, 0);
    if ((v = getenv("KXDD_FI_WRITE_PASS")) && *v) write_passes_left = strtol(v, NULL, 0);
    if ((v = getenv("KXDD_FI_WRITE_FAIL_COUNT")) && *v) write_failures_left = strtol(v, NULL, 0);
    if ((v = getenv("KXDD_FI_FSYNC_ERRNO")) && *v) cfg.ferr = parse_errno(v);
    if ((v = getenv("KXDD_FI_FSYNC_PASS")) && *v) fsync_passes_left = strtol(v, NULL, 0);
    if ((v = getenv("KXDD_FI_FSYNC_FAIL_COUNT")) && *v) fsync_failures_left = strtol(v, NULL, 0);
    cfg.active = 1;
    for (int fd = 0; fd <= 2; ++fd) opened(fd);
}

/* ---- descriptor tracking ---- */

static int is_tracked(int fd) {
    return cfg.active && fd >= 0 && fd < FI_MAX_FD && __atomic_load_n(&tracked[fd], __ATOMIC_RELAXED);
}

static void set_tracked(int fd, int on) {
    if (fd < 0 || fd >= FI_MAX_FD) return;
    __atomic_store_n(&stream_read[fd], 0, __ATOMIC_RELAXED);
    __atomic_store_n(&tracked[fd], (unsigned char)(on != 0), __ATOMIC_RELAXED);
}

/* After an open: is the new descriptor the named file? */
static int opened(int fd) {
    if (fd < 0 || !cfg.active) return fd;
    int saved = errno;
    struct stat want, got;
    int match = 0;
    if (stat(cfg.path, &want) == 0 && fstat(fd, &got) == 0) {
        if ((S_ISBLK(want.st_mode) || S_ISCHR(want.st_mode)) && (want.st_mode & S_IFMT) == (got.st_mode & S_IFMT))
            match = want.st_rdev == got.st_rdev;
        else
            match = want.st_dev == got.st_dev && want.st_ino == got.st_ino;
    }
    set_tracked(fd, match);
    if (match && cfg.open_wait[0]) {
        append_mark(cfg.mark, 'o');
        struct timespec ms = {0, 1000000L};
        while (access(cfg.open_wait, F_OK) != 0) nanosleep(&ms, NULL);
    }
    errno = saved;
    return fd;
}

static int dup_result(int from, int to) {
    if (to >= 0 && to != from) set_tracked(to, is_tracked(from));
    return to;
}

/* ---- the read faults ---- */

/* Appends one byte to the file named (none: nothing), errno kept. */
static void append_mark(const char* path, char c) {
    if (!path[0]) return;
    int saved = errno;
    int fd = REAL(open_t, open)(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        (void)!write(fd, &c, 1);
        REAL(close_t, close)(fd);
    }
    errno = saved;
}

static void stall(void) {
    append_mark(cfg.mark, 's');
    struct timespec ts = {cfg.stall_ms / 1000, (cfg.stall_ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    struct timespec ms = {0, 1000000L};
    while (cfg.read_wait[0] && access(cfg.read_wait, F_OK) != 0) nanosleep(&ms, NULL);
}

/* True when a failure may still happen (does not use one up). */
static int may_fail(void) { return cfg.err != 0 && __atomic_load_n(&failures_left, __ATOMIC_RELAXED) != 0; }

/* Uses one of a count up (a negative count never runs out); false when none
 * is left. */
static int take_one(long* count) {
    long left = __atomic_load_n(count, __ATOMIC_RELAXED);
    for (;;) {
        if (left == 0) return 0;
        if (left < 0) return 1;
        if (__atomic_compare_exchange_n(count, &left, left - 1, 0, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) return 1;
    }
}

static int take_failure(void) { return take_one(&failures_left); }

/*
 * Decides what a read of *count bytes at off (-1: unknown) does: 0 to go
 * on with the (possibly reduced) count, -1 to fail with errno set.
 */
static int fault(int fd, size_t* count, off_t off) {
    if (cfg.short_max && *count > cfg.short_max) *count = cfg.short_max;
    if (off >= 0 && cfg.end >= 0) {
        uint64_t left = off >= cfg.end ? 0 : (uint64_t)(cfg.end - off);
        if (left < *count) *count = (size_t)left;
    }
    if (off < 0 || *count == 0) return 0;
    uint64_t a = (uint64_t)off, b = a + *count;
    int touched = 0;
    for (int i = 0; i < cfg.nranges; ++i) {
        const struct fi_range* r = &cfg.ranges[i];
        if (r->start < b && a < r->end) touched = 1;
    }
    if (touched && (cfg.stall_ms > 0 || cfg.read_wait[0])) stall();
    for (int i = 0; i < cfg.nranges; ++i) {
        const struct fi_range* r = &cfg.ranges[i];
        const int hit = cfg.whole ? r->start < b && a < r->end : r->start <= a && a < r->end;
        if (hit && may_fail() && take_failure()) {
            append_mark(cfg.fail_mark, 'f');
            errno = cfg.err;
            return -1;
        }
    }
    for (int i = 0; i < cfg.nranges; ++i) {
        const struct fi_range* r = &cfg.ranges[i];
        if (a < r->start && r->start < a + *count && may_fail()) *count = (size_t)(r->start - a);
    }
    (void)fd;
    return 0;
}

static ssize_t fi_read(int fd, void* buf, size_t count) {
    read_t real = REAL(read_t, read);
    if (!is_tracked(fd)) return real(fd, buf, count);
    int saved = errno;
    off_t off = lseek(fd, 0, SEEK_CUR);
    int stream = off < 0 && errno == ESPIPE;
    errno = saved;
    if (stream) off = (off_t)__atomic_load_n(&stream_read[fd], __ATOMIC_RELAXED);
    if (fault(fd, &count, off) != 0) return -1;
    ssize_t n = real(fd, buf, count);
    if (stream && n > 0) __atomic_add_fetch(&stream_read[fd], (uint64_t)n, __ATOMIC_RELAXED);
    return n;
}

static ssize_t fi_pread(int fd, void* buf, size_t count, off_t off) {
    pread_t real = REAL(pread_t, pread64);
    if (is_tracked(fd) && fault(fd, &count, off) != 0) return -1;
    return real(fd, buf, count, off);
}

/* ---- the write faults ---- */

static int in_wrange(uint64_t a) {
    for (int i = 0; i < cfg.nwranges; ++i)
        if (cfg.wranges[i].start <= a && a < cfg.wranges[i].end) return 1;
    return 0;
}

/*
 * Decides what a write of *count bytes at off does: 0 to go on with the
 * (possibly reduced) count, -1 to fail with errno set.
 */
static int write_fault(size_t* count, off_t off) {
    if (off < 0 || *count == 0 || (cfg.werr == 0 && cfg.wshort_max == 0)) return 0;
    uint64_t a = (uint64_t)off;
    if (in_wrange(a)) {
        if (__atomic_load_n(&write_passes_left, __ATOMIC_RELAXED) > 0 && take_one(&write_passes_left)) return 0;
        if (cfg.werr != 0 && take_one(&write_failures_left)) {
            errno = cfg.werr;
            return -1;
        }
        if (cfg.wshort_max && *count > cfg.wshort_max) *count = cfg.wshort_max;
        return 0;
    }
    /* A write that reaches into a range stops in front of it. */
    if (cfg.werr == 0 || __atomic_load_n(&write_failures_left, __ATOMIC_RELAXED) == 0 ||
        __atomic_load_n(&write_passes_left, __ATOMIC_RELAXED) > 0)
        return 0;
    for (int i = 0; i < cfg.nwranges; ++i) {
        const struct fi_range* r = &cfg.wranges[i];
        if (a < r->start && r->start < a + *count) *count = (size_t)(r->start - a);
    }
    return 0;
}

/* Where a write without an offset lands: the end for an append descriptor. */
static off_t write_pos(int fd) {
    int saved = errno;
    off_t off;
    struct stat st;
    int fl = REAL(fcntl_t, fcntl)(fd, F_GETFL, 0);
    if (fl >= 0 && (fl & O_APPEND) && fstat(fd, &st) == 0) off = st.st_size;
    else off = lseek(fd, 0, SEEK_CUR);
    errno = saved;
    return off;
}

static size_t iov_total(const struct iovec* iov, int cnt) {
    size_t n = 0;
    for (int i = 0; i < cnt; ++i) n += iov[i].iov_len;
    return n;
}

/* The first `want` bytes of a vector in `out` (FI_MAX_IOV entries at most);
 * the count of its entries. */
#define FI_MAX_IOV 1024
static int iov_cut(const struct iovec* iov, int cnt, size_t want, struct iovec* out) {
    int n = 0;
    for (int i = 0; i < cnt && want > 0 && n < FI_MAX_IOV; ++i) {
        out[n] = iov[i];
        if (out[n].iov_len > want) out[n].iov_len = want;
        want -= out[n].iov_len;
        n++;
    }
    return n;
}

static ssize_t fi_write(int fd, const void* buf, size_t count) {
    write_t real = REAL(write_t, write);
    if (is_tracked(fd) && write_fault(&count, write_pos(fd)) != 0) return -1;
    return real(fd, buf, count);
}

static ssize_t fi_pwrite(int fd, const void* buf, size_t count, off_t off) {
    pwrite_t real = REAL(pwrite_t, pwrite64);
    if (is_tracked(fd) && write_fault(&count, off) != 0) return -1;
    return real(fd, buf, count, off);
}

static ssize_t fi_writev(int fd, const struct iovec* iov, int cnt, off_t off, int positioned) {
    if (!is_tracked(fd) || cnt <= 0) {
        if (positioned) return REAL(pwritev_t, pwritev64)(fd, iov, cnt, off);
        return REAL(writev_t, writev)(fd, iov, cnt);
    }
    size_t total = iov_total(iov, cnt), count = total;
    if (write_fault(&count, positioned ? off : write_pos(fd)) != 0) return -1;
    struct iovec cut[FI_MAX_IOV];
    if (count < total) {
        cnt = iov_cut(iov, cnt, count, cut);
        iov = cut;
    }
    if (positioned) return REAL(pwritev_t, pwritev64)(fd, iov, cnt, off);
    return REAL(writev_t, writev)(fd, iov, cnt);
}

/* ---- the flush faults ---- */

/* 0 to flush, -1 to fail with errno set. */
static int fsync_fault(int fd) {
    if (!is_tracked(fd) || cfg.ferr == 0) return 0;
    if (__atomic_load_n(&fsync_passes_left, __ATOMIC_RELAXED) > 0 && take_one(&fsync_passes_left)) return 0;
    if (!take_one(&fsync_failures_left)) return 0;
    errno = cfg.ferr;
    return -1;
}

/* ---- exported wrappers ---- */

static mode_t open_mode(int flags, va_list ap) {
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) return (mode_t)va_arg(ap, int);
    return 0;
}

FI_EXPORT int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = open_mode(flags, ap);
    va_end(ap);
    return opened(REAL(open_t, open)(path, flags, mode));
}

FI_EXPORT int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = open_mode(flags, ap);
    va_end(ap);
    return opened(REAL(open_t, open64)(path, flags, mode));
}

FI_EXPORT int openat(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = open_mode(flags, ap);
    va_end(ap);
    return opened(REAL(openat_t, openat)(dirfd, path, flags, mode));
}

FI_EXPORT int openat64(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = open_mode(flags, ap);
    va_end(ap);
    return opened(REAL(openat_t, openat64)(dirfd, path, flags, mode));
}

FI_EXPORT int __open_2(const char* path, int flags) { return opened(REAL(open2_t, __open_2)(path, flags)); }
FI_EXPORT int __open64_2(const char* path, int flags) { return opened(REAL(open2_t, __open64_2)(path, flags)); }
FI_EXPORT int __openat_2(int dirfd, const char* path, int flags) {
    return opened(REAL(openat2_t, __openat_2)(dirfd, path, flags));
}
FI_EXPORT int __openat64_2(int dirfd, const char* path, int flags) {
    return opened(REAL(openat2_t, __openat64_2)(dirfd, path, flags));
}

FI_EXPORT ssize_t read(int fd, void* buf, size_t count) { return fi_read(fd, buf, count); }
FI_EXPORT ssize_t __read_chk(int fd, void* buf, size_t count, size_t buflen) {
    if (count > buflen) abort();
    return fi_read(fd, buf, count);
}
FI_EXPORT ssize_t pread(int fd, void* buf, size_t count, off_t off) { return fi_pread(fd, buf, count, off); }
FI_EXPORT ssize_t pread64(int fd, void* buf, size_t count, off_t off) { return fi_pread(fd, buf, count, off); }
FI_EXPORT ssize_t __pread_chk(int fd, void* buf, size_t count, off_t off, size_t buflen) {
    if (count > buflen) abort();
    return fi_pread(fd, buf, count, off);
}
FI_EXPORT ssize_t __pread64_chk(int fd, void* buf, size_t count, off_t off, size_t buflen) {
    if (count > buflen) abort();
    return fi_pread(fd, buf, count, off);
}

FI_EXPORT ssize_t write(int fd, const void* buf, size_t count) { return fi_write(fd, buf, count); }
FI_EXPORT ssize_t pwrite(int fd, const void* buf, size_t count, off_t off) { return fi_pwrite(fd, buf, count, off); }
FI_EXPORT ssize_t pwrite64(int fd, const void* buf, size_t count, off_t off) {
    return fi_pwrite(fd, buf, count, off);
}
FI_EXPORT ssize_t writev(int fd, const struct iovec* iov, int cnt) { return fi_writev(fd, iov, cnt, -1, 0); }
FI_EXPORT ssize_t pwritev(int fd, const struct iovec* iov, int cnt, off_t off) {
    return fi_writev(fd, iov, cnt, off, 1);
}
FI_EXPORT ssize_t pwritev64(int fd, const struct iovec* iov, int cnt, off_t off) {
    return fi_writev(fd, iov, cnt, off, 1);
}

FI_EXPORT int fsync(int fd) {
    if (fsync_fault(fd) != 0) return -1;
    return REAL(fsync_t, fsync)(fd);
}

FI_EXPORT int fdatasync(int fd) {
    if (fsync_fault(fd) != 0) return -1;
    return REAL(fsync_t, fdatasync)(fd);
}

FI_EXPORT int close(int fd) {
    set_tracked(fd, 0);
    return REAL(close_t, close)(fd);
}

FI_EXPORT int dup(int fd) { return dup_result(fd, REAL(dup_t, dup)(fd)); }
FI_EXPORT int dup2(int fd, int to) { return dup_result(fd, REAL(dup2_t, dup2)(fd, to)); }
FI_EXPORT int dup3(int fd, int to, int flags) { return dup_result(fd, REAL(dup3_t, dup3)(fd, to, flags)); }

static int fi_fcntl(fcntl_t real, int fd, int cmd, void* arg) {
    int r = real(fd, cmd, arg);
    if (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) dup_result(fd, r);
    return r;
}

FI_EXPORT int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return fi_fcntl(REAL(fcntl_t, fcntl), fd, cmd, arg);
}

FI_EXPORT int fcntl64(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return fi_fcntl(REAL(fcntl_t, fcntl64), fd, cmd, arg);
}

FI_EXPORT int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (cfg.gone && request == BLKGETSIZE64 && is_tracked(fd) && arg) {
        *(uint64_t*)arg = 0;
        return 0;
    }
    return REAL(ioctl_t, ioctl)(fd, request, arg);
}

typedef int (*pipe2_t)(int[2], int);
typedef int (*eventfd_fn_t)(unsigned int, int);

FI_EXPORT int pipe2(int fds[2], int flags) {
    if (new_fd_err) return errno = new_fd_err, -1;
    return REAL(pipe2_t, pipe2)(fds, flags);
}

FI_EXPORT int eventfd(unsigned int count, int flags) {
    if (new_fd_err) return errno = new_fd_err, -1;
    return REAL(eventfd_fn_t, eventfd)(count, flags);
}
