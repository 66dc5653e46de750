// The pseudo-file kinds, the choice of kind by path, the dispatchers'
// empty-slot checks and the kind-provider seam.

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "file_fixture.h"
#include "liblog/log2.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_fileutil.h"
#include "support/faultinject.h"
#include "support/log_capture.h"

namespace {

bool all_bytes(const std::vector<unsigned char>& v, unsigned char c) {
    return std::all_of(v.begin(), v.end(), [c](unsigned char x) { return x == c; });
}

// Descriptor target of this process is fd while the guard lives (fd itself
// is left open); what the test runner gave comes back at the end.
struct fd_as {
    int target;
    int saved;
    fd_as(int target_, int fd) : target(target_), saved(dup(target_)) {
        fflush(nullptr);
        EXPECT_EQ(dup2(fd, target), target);
    }
    ~fd_as() {
        fflush(nullptr);
        dup2(saved, target);
        close(saved);
    }
    fd_as(const fd_as&) = delete;
    fd_as& operator=(const fd_as&) = delete;
};

struct stdin_as : fd_as {
    explicit stdin_as(int fd) : fd_as(0, fd) {}
};

// Descriptor 1 of this process is fd while the guard lives, as stdin_as.
struct stdout_as {
    int saved;
    explicit stdout_as(int fd) {
        fflush(stdout);
        saved = dup(1);
        EXPECT_EQ(dup2(fd, 1), 1);
    }
    ~stdout_as() {
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
    stdout_as(const stdout_as&) = delete;
    stdout_as& operator=(const stdout_as&) = delete;
};

// A pipe whose reader stays: standard output as a stream.
struct open_pipe {
    int fd[2] = {-1, -1};
    open_pipe() { EXPECT_EQ(pipe(fd), 0); }
    ~open_pipe() {
        close(fd[0]);
        close(fd[1]);
    }
    open_pipe(const open_pipe&) = delete;
    open_pipe& operator=(const open_pipe&) = delete;
};

// An empty pipe whose writer is gone: standard input as a stream at its end.
struct ended_pipe {
    int fd[2] = {-1, -1};
    ended_pipe() {
        EXPECT_EQ(pipe(fd), 0);
        close(fd[1]);
    }
    ~ended_pipe() { close(fd[0]); }
    ended_pipe(const ended_pipe&) = delete;
    ended_pipe& operator=(const ended_pipe&) = delete;
};

TEST(FilePseudo, KindFollowsThePreparedPath) {
    temp_dir dir;
    write_file(dir.file("plain"), "abc");
    struct row {
        std::string path;
        const char* kind;
    };
    const row rows[] = {
        {"/dev/zero", "zero"},
        {"/dev/null", "null"},
        {"/dev/random", "random"},
        {"/dev/stdin", "stdin"},
        {"/dev/stdout", "stdout"},
        {"/dev//zero", "zero"},           // doubled separators collapse
        {"file:///dev/zero", "zero"},     // file:// prefix dropped
        {"/dev/urandom", "file"},         // other /dev names are local files
        {"/dev/full", "file"},
        {"file://" + dir.file("plain"), "file"},
        {dir.file("plain"), "file"},
    };
    for (const row& r : rows) {
        file_ptr f = open_file(r.path, OS_PF_RDONLY);
        ASSERT_TRUE(f) << r.path << " errno " << errno;
        EXPECT_STREQ(kind_of(f), r.kind) << r.path;
        EXPECT_STREQ(os_file_path(f.get()), r.path.c_str()) << "the caller's path is kept as given";
    }

    // The prefix really is gone: the local file is read.
    file_ptr f = open_file("file://" + dir.file("plain"), OS_PF_RDONLY);
    char buf[8] = {};
    EXPECT_EQ(os_file_read(f.get(), buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "abc");
}

TEST(FilePseudo, TokensAndDescriptors) {
    struct row {
        const char* path;
        uint64_t token;
        int32_t fd;
    };
    const row rows[] = {
        {"/dev/stdin", 1, 0}, {"/dev/stdout", 2, 1}, {"/dev/null", 1, 0}, {"/dev/zero", 1, 0}, {"/dev/random", 1, 0},
    };
    // Standard output a character device that is no terminal: "stdout"
    // writes descriptor 1 itself (a pipe or a terminal it opens again, below).
    const int null_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null_out, 0);
    fd_as out(1, null_out);
    close(null_out);
    for (const row& r : rows) {
        file_ptr f = open_file(r.path, OS_PF_RDWR);
        ASSERT_TRUE(f) << r.path;
        EXPECT_EQ(f->handle, r.token) << r.path;
        EXPECT_EQ(os_file_fd(f.get()), r.fd) << r.path;
    }
    EXPECT_EQ(os_file_fd(nullptr), -1);
}

// A pipe on standard output is written through a description of the
// handle's own, opened again and non-blocking, so that a write that waits
// for room can end at a stop. Descriptor 1, whose description this process
// shares with the others of the pipeline, keeps its blocking mode and stays
// open after the handle's close.
TEST(FilePseudo, APipeOnStandardOutputIsWrittenThroughADescriptionOfItsOwn) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    {
        fd_as out(1, p[1]);
        close(p[1]);
        file_ptr f = open_file("/dev/stdout", OS_PF_WRONLY);
        ASSERT_TRUE(f);
        const int own = os_file_fd(f.get());
        EXPECT_NE(own, 1);
        struct stat a {}, b {};
        ASSERT_EQ(fstat(own, &a), 0);
        ASSERT_EQ(fstat(1, &b), 0);
        EXPECT_EQ(a.st_ino, b.st_ino) << "the same pipe";
        EXPECT_NE(fcntl(own, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_EQ(fcntl(1, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_EQ(os_file_write(f.get(), "abc", 3), 3);
        f.reset();
        EXPECT_EQ(write(1, "d", 1), 1);
    }
    char buf[8] = {};
    EXPECT_EQ(read(p[0], buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "abcd");
    close(p[0]);
}

TEST(FilePseudo, ZeroNullAndRandomTransfer) {
    file_ptr zero = open_file("/dev/zero", OS_PF_RDONLY);
    std::vector<unsigned char> buf(4096, 0xAA);
    EXPECT_EQ(os_file_read(zero.get(), buf.data(), buf.size()), 4096);
    EXPECT_TRUE(all_bytes(buf, 0));
    EXPECT_EQ(os_file_read(zero.get(), buf.data(), 0), 0);

    file_ptr null = open_file("/dev/null", OS_PF_WRONLY);
    EXPECT_EQ(os_file_write(null.get(), buf.data(), 1000), 1000);
    EXPECT_EQ(os_file_write(null.get(), buf.data(), 0), 0);

    file_ptr rnd = open_file("/dev/random", OS_PF_RDONLY);
    std::vector<unsigned char> a(4099, 0), b(4099, 0);
    EXPECT_EQ(os_file_read(rnd.get(), a.data(), a.size()), 4099);
    EXPECT_EQ(os_file_read(rnd.get(), b.data(), b.size()), 4099);
    EXPECT_NE(a, b);
    EXPECT_FALSE(all_bytes(std::vector<unsigned char>(a.end() - 3, a.end()), 0)) << "the tail is filled too";
}

TEST(FilePseudo, EmptySlotsAreReportedAndFail) {
    struct row {
        const char* path;
        const char* slot;
        int64_t (*call)(os_file_ctx*);
    };
    static char buf[16];
    static const iovec vec[1] = {{buf, sizeof buf}};
    const row rows[] = {
        {"/dev/stdout", "ctx->ops->read", [](os_file_ctx* c) { return os_file_read(c, buf, 1); }},
        {"/dev/stdout", "ctx->ops->writv", [](os_file_ctx* c) { return os_file_writv(c, vec, 1); }},
        {"/dev/stdin", "ctx->ops->writ", [](os_file_ctx* c) { return os_file_write(c, buf, 1); }},
        {"/dev/stdin", "ctx->ops->pwrit", [](os_file_ctx* c) { return os_file_pwrit(c, buf, 1, 0); }},
        {"/dev/zero", "ctx->ops->writ", [](os_file_ctx* c) { return os_file_write(c, buf, 1); }},
        {"/dev/zero", "ctx->ops->readv", [](os_file_ctx* c) { return os_file_readv(c, vec, 1); }},
        {"/dev/random", "ctx->ops->pwritv", [](os_file_ctx* c) { return os_file_pwritv(c, vec, 1, 0); }},
    };
    for (const row& r : rows) {
        file_ptr f = open_file(r.path, OS_PF_RDWR);
        ASSERT_TRUE(f) << r.path;
        log_capture cap;
        EXPECT_EQ(r.call(f.get()), -1) << r.path << " " << r.slot;
        EXPECT_TRUE(cap.contains(std::string("expr[") + r.slot + "]: assert failed")) << cap.all();
    }

    // Predicates fail with 0.
    file_ptr zero = open_file("/dev/zero", OS_PF_RDONLY);
    log_capture cap;
    EXPECT_EQ(os_file_fsync(zero.get()), 0);
    EXPECT_EQ(os_file_ftruncate(zero.get(), 0), 0);
    EXPECT_TRUE(cap.contains("expr[ctx->ops->sync]: assert failed"));
    EXPECT_TRUE(cap.contains("expr[ctx->ops->truncate]: assert failed"));
}

// Every operation slot of every pseudo-file kind: a slot the kind has
// answers without a log line, an empty one is reported and fails. "null"
// discards writes at any offset and reads as empty; "zero" and "random" read
// the same way at any offset. The standard streams of this process move no
// bytes here (length 0); both are pipes, which cannot be positioned.
TEST(FilePseudo, EverySlotOfEachKind) {
    constexpr int64_t EMPTY = INT64_MIN;  // the slot is empty
    constexpr int64_t LEN = INT64_MAX;    // the requested length
    struct slot {
        const char* text;
        int64_t fail;
        int64_t (*call)(os_file_ctx*, unsigned char*, size_t);
    };
    static const slot slots[] = {
        {"ctx->ops->read", -1, [](os_file_ctx* c, unsigned char* b, size_t n) { return os_file_read(c, b, n); }},
        {"ctx->ops->writ", -1, [](os_file_ctx* c, unsigned char* b, size_t n) { return os_file_write(c, b, n); }},
        {"ctx->ops->pread", -1,
         [](os_file_ctx* c, unsigned char* b, size_t n) { return os_file_pread(c, b, n, 1 << 20); }},
        {"ctx->ops->pwrit", -1,
         [](os_file_ctx* c, unsigned char* b, size_t n) { return os_file_pwrit(c, b, n, 1 << 20); }},
        {"ctx->ops->readv", -1,
         [](os_file_ctx* c, unsigned char* b, size_t n) {
             iovec v{b, n};
             return os_file_readv(c, &v, 1);
         }},
        {"ctx->ops->writv", -1,
         [](os_file_ctx* c, unsigned char* b, size_t n) {
             iovec v{b, n};
             return os_file_writv(c, &v, 1);
         }},
        {"ctx->ops->preadv", -1,
         [](os_file_ctx* c, unsigned char* b, size_t n) {
             iovec v{b, n};
             return os_file_preadv(c, &v, 1, 0);
         }},
        {"ctx->ops->pwritv", -1,
         [](os_file_ctx* c, unsigned char* b, size_t n) {
             iovec v{b, n};
             return os_file_pwritv(c, &v, 1, 0);
         }},
        {"ctx->ops->sync", 0, [](os_file_ctx* c, unsigned char*, size_t) -> int64_t { return os_file_fsync(c); }},
        {"ctx->ops->truncate", 0,
         [](os_file_ctx* c, unsigned char*, size_t) -> int64_t { return os_file_ftruncate(c, 0); }},
        {"ctx->ops->seek", -1, [](os_file_ctx* c, unsigned char*, size_t) { return os_file_seek(c, 100, SEEK_SET); }},
        {"ctx->ops->offset", -1, [](os_file_ctx* c, unsigned char*, size_t) { return os_file_offset(c); }},
        {"ctx->ops->size", -1, [](os_file_ctx* c, unsigned char*, size_t) { return os_file_size(c); }},
        {"ctx->ops->ioctl", 0,
         [](os_file_ctx* c, unsigned char*, size_t) -> int64_t {
             uint64_t cls = 7;
             return os_file_ioctl(c, OS_FILE_GET_ERROR, &cls, sizeof cls);
         }},
    };
    constexpr size_t NSLOTS = std::size(slots);
    struct kind_row {
        const char* path;
        size_t len;
        int64_t want[NSLOTS];  // in the order of the slots above
    };
    const kind_row kinds[] = {
        //                  read   writ   pread  pwrit  readv  writv  preadv pwritv sync   trunc  seek offs size ioctl
        {"/dev/null", 64, {0, LEN, 0, LEN, EMPTY, EMPTY, EMPTY, EMPTY, 1, 1, 0, 0, 0, 1}},
        {"/dev/zero", 64, {LEN, EMPTY, LEN, EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, 0, 0, 0, 1}},
        {"/dev/random", 64, {LEN, EMPTY, LEN, EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, 0, 0, 0, 1}},
        {"/dev/stdin", 0, {0, EMPTY, -1, EMPTY, EMPTY, EMPTY, EMPTY, EMPTY, 1, 1, -1, -1, 0, 1}},
        {"/dev/stdout", 0, {EMPTY, 0, -1, -1, EMPTY, EMPTY, EMPTY, EMPTY, 1, 1, -1, -1, 0, 1}},
    };
    ended_pipe in;
    stdin_as guard(in.fd[0]);
    open_pipe out;
    stdout_as out_guard(out.fd[1]);
    for (const kind_row& k : kinds) {
        file_ptr f = open_file(k.path, OS_PF_RDWR);
        ASSERT_TRUE(f) << k.path;
        for (size_t i = 0; i < NSLOTS; ++i) {
            SCOPED_TRACE(std::string(k.path) + " " + slots[i].text);
            std::vector<unsigned char> buf(std::max<size_t>(k.len, 1), 0xAA);
            log_capture cap;
            int64_t got = slots[i].call(f.get(), buf.data(), k.len);
            int64_t want = k.want[i];
            if (want == EMPTY) {
                EXPECT_EQ(got, slots[i].fail);
                EXPECT_TRUE(cap.contains(std::string("expr[") + slots[i].text + "]: assert failed")) << cap.all();
                continue;
            }
            EXPECT_EQ(got, want == LEN ? static_cast<int64_t>(k.len) : want);
            EXPECT_EQ(cap.count(), 0u) << cap.all();
            // What a read leaves in the buffer: zeros, random bytes, or
            // nothing at all at the end of "null".
            bool is_read = i == 0 || i == 2;
            if (!is_read || k.len == 0) continue;
            std::string_view kind = k.path;
            if (kind == "/dev/zero") {
                EXPECT_TRUE(all_bytes(buf, 0));
            } else if (kind == "/dev/null") {
                EXPECT_TRUE(all_bytes(buf, 0xAA));
            } else {
                EXPECT_FALSE(all_bytes(buf, 0xAA));
                EXPECT_FALSE(all_bytes(buf, 0));
            }
        }
    }
}

TEST(FilePseudo, CommonOperationsAndInfo) {
    ended_pipe in;
    stdin_as guard(in.fd[0]);
    open_pipe pipe_out;
    stdout_as out_guard(pipe_out.fd[1]);
    for (const char* path : {"/dev/stdin", "/dev/stdout", "/dev/null", "/dev/zero", "/dev/random"}) {
        file_ptr f = open_file(path, OS_PF_RDONLY);
        ASSERT_TRUE(f) << path;
        os_file_info info;
        std::memset(&info, 0x5c, sizeof info);
        EXPECT_EQ(os_file_ioctl(f.get(), OS_FILE_GET_INFO, &info, sizeof info), 1) << path;
        EXPECT_EQ(info.type, OS_FILE_TYPE_VIRTUAL) << path;
        EXPECT_EQ(info.size, 0u);
        EXPECT_EQ(info.offset, 0u);
        EXPECT_EQ(info.sector_size, 512u);
        EXPECT_STREQ(info.description, "") << path;

        uint64_t cls = 7;
        EXPECT_EQ(os_file_ioctl(f.get(), OS_FILE_GET_ERROR, &cls, sizeof cls), 1);
        EXPECT_EQ(cls, 0u);
        // The standard streams also tell what their descriptors are.
        const bool std_stream = std::string_view(path) == "/dev/stdin" || std::string_view(path) == "/dev/stdout";
        os_file_attr attr{};
        EXPECT_EQ(os_file_stat(f.get(), &attr), std_stream ? 1 : 0) << path;
        if (std::string_view(path) == "/dev/stdin") {
            EXPECT_TRUE(S_ISFIFO(attr.mode));
        }
        // A pipe on standard input or output cannot be positioned; the
        // others may be, without effect.
        const bool stream = std_stream;
        errno = 0;
        EXPECT_EQ(os_file_seek(f.get(), 100, SEEK_SET), stream ? -1 : 0) << path;
        if (stream) {
            EXPECT_EQ(errno, ESPIPE);
        }
        EXPECT_EQ(os_file_offset(f.get()), stream ? -1 : 0) << path;
        EXPECT_EQ(os_file_size(f.get()), 0);
    }
    file_ptr out = open_file("/dev/stdout", OS_PF_WRONLY);
    EXPECT_EQ(os_file_ftruncate(out.get(), 10), 1);
    EXPECT_EQ(os_file_fsync(out.get()), 1) << "a standard output that cannot be synchronised is not an error";
    EXPECT_EQ(os_file_ioctl(nullptr, OS_FILE_GET_INFO, nullptr, 0), 0);

    os_file_info info{};
    EXPECT_EQ(os_file_get_info("/dev/zero", &info), 1);
    EXPECT_EQ(info.type, OS_FILE_TYPE_VIRTUAL);
}

TEST(FilePseudo, WritesToStandardOutputAreComplete) {
    // Standard output is a non-blocking pipe that fills up: the write waits
    // for room instead of giving up after the first part.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    fflush(stdout);
    int saved = dup(1);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(p[1], 1), 1);
    close(p[1]);
    fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_NONBLOCK);

    std::string data = byte_pattern(1 << 20);
    std::string got;
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    });
    int64_t n;
    {
        file_ptr out = open_file("/dev/stdout", OS_PF_WRONLY);
        n = os_file_write(out.get(), data.data(), data.size());
    }
    fcntl(1, F_SETFL, fcntl(1, F_GETFL) & ~O_NONBLOCK);
    dup2(saved, 1);
    close(saved);
    reader.join();
    close(p[0]);
    EXPECT_EQ(n, static_cast<int64_t>(data.size()));
    EXPECT_TRUE(got == data) << got.size();
}

TEST(FilePseudo, ReadsOfStandardInputAreComplete) {
    // The child's input pipe delivers 200000 bytes in pieces; one read
    // through the "stdin" kind still returns all of them.
    std::string data = byte_pattern(200000);
    proc_result r = run_proc({KXDD_FI_READER, "/dev/stdin", "read:300000"}, data);
    ASSERT_EQ(r.status, 0) << r.err;
    char want[64];
    std::snprintf(want, sizeof want, "ret=200000 errno=0 verr=0 class=0 digest=%016llx",
                  static_cast<unsigned long long>(fi_digest(data.data(), data.size())));
    EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
}

// Standard input that is a regular file is positioned from where
// descriptor 0 stood when the file was first opened (a shell may hand over a
// file already read in part): its size, offset, seeks and positioned reads
// all count from there, and the descriptor's own position moves with a seek,
// so that the next read goes on from there. The same file opened again keeps
// that start; another file has its own.
TEST(FilePseudo, StandardInputThatIsAFileCountsFromWhereItStood) {
    temp_dir dir;
    const std::string data = byte_pattern(10000);
    write_file(dir.file("in"), data);
    int fd = open(dir.file("in").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 1000, SEEK_SET), 1000);
    {
        stdin_as guard(fd);
        file_ptr f = open_file("/dev/stdin", OS_PF_RDONLY);
        ASSERT_TRUE(f);
        log_capture cap;
        EXPECT_EQ(os_file_size(f.get()), 9000);
        EXPECT_EQ(os_file_offset(f.get()), 0);
        os_file_info info{};
        EXPECT_EQ(os_file_ioctl(f.get(), OS_FILE_GET_INFO, &info, sizeof info), 1);
        EXPECT_EQ(info.type, OS_FILE_TYPE_VIRTUAL) << "still read as a stream";
        EXPECT_EQ(info.size, 9000u);

        char buf[100];
        EXPECT_EQ(os_file_pread(f.get(), buf, 100, 500), 100);
        EXPECT_EQ(std::string(buf, 100), data.substr(1500, 100));
        EXPECT_EQ(lseek(0, 0, SEEK_CUR), 1000) << "a positioned read leaves the descriptor where it was";

        EXPECT_EQ(os_file_seek(f.get(), 2000, SEEK_SET), 2000);
        EXPECT_EQ(lseek(0, 0, SEEK_CUR), 3000);
        EXPECT_EQ(os_file_read(f.get(), buf, 100), 100);
        EXPECT_EQ(std::string(buf, 100), data.substr(3000, 100));
        EXPECT_EQ(os_file_offset(f.get()), 2100);
        EXPECT_EQ(os_file_seek(f.get(), 400, SEEK_CUR), 2500);
        EXPECT_EQ(os_file_seek(f.get(), -100, SEEK_END), 8900);
        EXPECT_EQ(os_file_ioctl(f.get(), OS_FILE_GET_INFO, &info, sizeof info), 1);
        EXPECT_EQ(info.offset, 8900u);
        errno = 0;
        EXPECT_EQ(os_file_seek(f.get(), -1, SEEK_SET), -1) << "nothing before the start";
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(os_file_offset(f.get()), 8900);
        EXPECT_EQ(cap.count(), 0u) << cap.all();

        // Opened again (a retry's open) after the descriptor moved on: the
        // start stays where the file was first met.
        f.reset();
        ASSERT_EQ(lseek(0, 5000, SEEK_SET), 5000);
        f = open_file("/dev/stdin", OS_PF_RDONLY);
        EXPECT_EQ(os_file_offset(f.get()), 4000);
        EXPECT_EQ(os_file_size(f.get()), 9000);
    }
    close(fd);

    // Another file on descriptor 0 starts where that one stands.
    write_file(dir.file("other"), data.substr(0, 3000));
    fd = open(dir.file("other").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 200, SEEK_SET), 200);
    {
        stdin_as guard(fd);
        file_ptr f = open_file("/dev/stdin", OS_PF_RDONLY);
        EXPECT_EQ(os_file_size(f.get()), 2800);
        EXPECT_EQ(os_file_seek(f.get(), 0, SEEK_SET), 0);
        EXPECT_EQ(lseek(0, 0, SEEK_CUR), 200);
    }
    close(fd);

    // A pipe cannot be positioned at all, and its size is not known.
    ended_pipe p;
    stdin_as guard(p.fd[0]);
    file_ptr f = open_file("/dev/stdin", OS_PF_RDONLY);
    char b[4];
    errno = 0;
    EXPECT_EQ(os_file_seek(f.get(), 0, SEEK_SET), -1);
    EXPECT_EQ(errno, ESPIPE);
    errno = 0;
    EXPECT_EQ(os_file_pread(f.get(), b, sizeof b, 0), -1);
    EXPECT_EQ(errno, ESPIPE);
    errno = 0;
    EXPECT_EQ(os_file_offset(f.get()), -1);
    EXPECT_EQ(errno, ESPIPE);
    EXPECT_EQ(os_file_size(f.get()), 0);
}

// Standard output that is a regular file is positioned as standard input
// is, from where descriptor 1 stood: its size, offset, seeks and positioned
// writes count from there, a positioned read needs it open for reading too,
// and appending is said (its writes land at the end, wherever it stands).
// What the calls answer is checked once descriptor 1 is the test's again.
TEST(FilePseudo, StandardOutputThatIsAFileCountsFromWhereItStood) {
    temp_dir dir;
    const std::string data = byte_pattern(10000);
    const std::string path = dir.file("out"), log = dir.file("log");
    write_file(path, data);
    write_file(log, data);
    std::vector<int64_t> got;
    os_file_caps caps{}, appended{};
    std::string read_back;
    int read_errno = 0;
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 1000, SEEK_SET), 1000);
    {
        stdout_as guard(fd);
        file_ptr f = open_file("/dev/stdout", OS_PF_RDWR);
        char buf[4] = {};
        got = {f ? 1 : 0,
               os_file_size(f.get()),
               os_file_offset(f.get()),
               os_file_pwrit(f.get(), "abcd", 4, 500),
               os_file_pread(f.get(), buf, 4, 500),
               lseek(1, 0, SEEK_CUR),
               os_file_seek(f.get(), 2000, SEEK_SET),
               os_file_write(f.get(), "wxyz", 4),
               os_file_offset(f.get()),
               os_file_ioctl(f.get(), OS_FILE_GET_CAPS, &caps, sizeof caps)};
        read_back.assign(buf, 4);
    }
    close(fd);
    // Opened, size, offset, positioned write and read, the descriptor where
    // it was, seek, write there, offset after it, capabilities.
    EXPECT_EQ(got, (std::vector<int64_t>{1, 9000, 0, 4, 4, 1000, 2000, 4, 2004, 1}));
    EXPECT_EQ(read_back, "abcd");
    EXPECT_EQ(caps.kind, OS_FILE_KIND_REGULAR);
    EXPECT_EQ(caps.positioned, 1);
    EXPECT_EQ(caps.rereadable, 1);
    EXPECT_EQ(caps.size_known, 1);
    EXPECT_EQ(caps.append, 0);
    std::string want = data;
    want.replace(1500, 4, "abcd");
    want.replace(3000, 4, "wxyz");
    EXPECT_TRUE(read_file(path) == want);

    // Opened for writing only and appending: what was written cannot be read
    // back, and a write lands at the end.
    fd = open(log.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    {
        stdout_as guard(fd);
        file_ptr f = open_file("/dev/stdout", OS_PF_RDWR);
        char b[4];
        errno = 0;
        got = {os_file_ioctl(f.get(), OS_FILE_GET_CAPS, &appended, sizeof appended), os_file_size(f.get()),
               os_file_pread(f.get(), b, sizeof b, 0)};
        read_errno = errno;
        got.push_back(os_file_write(f.get(), "tail", 4));
    }
    close(fd);
    EXPECT_EQ(got, (std::vector<int64_t>{1, 10000, -1, 4}));
    EXPECT_EQ(read_errno, EBADF);
    EXPECT_EQ(appended.positioned, 1);
    EXPECT_EQ(appended.rereadable, 0);
    EXPECT_EQ(appended.append, 1);
    EXPECT_TRUE(read_file(log) == data + "tail");
}

// A test kind: every control request is recorded.
uint32_t g_last_code;
uint32_t g_last_value;
uint64_t probe_init(const char*, uint32_t) { return 9; }
int probe_exit(uint64_t) { return 1; }
int probe_ioctl(uint64_t, uint32_t code, void* arg, size_t len) {
    g_last_code = code;
    g_last_value = arg && len == 4 ? *static_cast<uint32_t*>(arg) : 0;
    return 1;
}
const os_file_ops probe_ops = {.name = "probe", .init = probe_init, .exit = probe_exit, .ioctl = probe_ioctl};
const os_file_ops* probe_kind(const char* path) {
    return std::strncmp(path, "/probe-kind/", 12) == 0 ? &probe_ops : nullptr;
}
const os_file_kind_provider probe_provider = {"probe", probe_kind};

file_ptr open_probe() {
    static bool registered = os_file_kind_register(&probe_provider) == 0;
    EXPECT_TRUE(registered);
    return open_file("/probe-kind/x", OS_PF_RDONLY);
}

TEST(FilePseudo, ProvidersComeFirstAndHaveFourPlaces) {
    file_ptr f = open_probe();
    ASSERT_TRUE(f);
    EXPECT_STREQ(kind_of(f), "probe");
    EXPECT_EQ(f->handle, 9u);
    // Paths the provider does not claim go on to the built-in kinds.
    EXPECT_STREQ(kind_of(open_file("/dev/zero", OS_PF_RDONLY)), "zero");

    static const os_file_kind_provider idle = {"idle", [](const char*) -> const os_file_ops* { return nullptr; }};
    int taken = 0;
    while (os_file_kind_register(&idle) == 0) ++taken;
    EXPECT_LE(taken, 3);
    EXPECT_EQ(os_file_kind_register(&idle), -1);
}

TEST(FilePseudo, TimeoutsAreClamped) {
    file_ptr f = open_probe();
    ASSERT_TRUE(f);
    struct row {
        int write;
        int32_t ms;
        uint32_t code;
        uint32_t sent;
        const char* warning;
    };
    const row rows[] = {
        {0, 500, OS_FILE_SET_READ_TIMEOUT, 1000, "timeout=0s fix=1s error: too short\n"},
        {1, 700000, OS_FILE_SET_WRITE_TIMEOUT, 600000, "timeout=700s fix=600s error: too long\n"},
        {0, -2500, OS_FILE_SET_READ_TIMEOUT, 1000, "timeout=-2s fix=1s error: too short\n"},
        {0, 1000, OS_FILE_SET_READ_TIMEOUT, 1000, nullptr},
        {1, 600000, OS_FILE_SET_WRITE_TIMEOUT, 600000, nullptr},
        {1, 15000, OS_FILE_SET_WRITE_TIMEOUT, 15000, nullptr},
    };
    for (const row& r : rows) {
        log_capture cap;
        int rc = r.write ? os_file_set_write_timeout(f.get(), r.ms) : os_file_set_read_timeout(f.get(), r.ms);
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(g_last_code, r.code) << r.ms;
        EXPECT_EQ(g_last_value, r.sent) << r.ms;
        if (r.warning) {
            ASSERT_EQ(cap.count(LOG2_WARN), 1u) << cap.all();
            EXPECT_EQ(cap.lines()[0].text, r.warning);
        } else {
            EXPECT_EQ(cap.count(), 0u) << cap.all();
        }
    }
}

}  // namespace
