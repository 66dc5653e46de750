// What an opened device can do (bd_caps_of), for each kind of thing it can
// be: stated once at the open from what the system says of it, and the same
// for a partition window of it.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "bd_test_util.h"
#include "support/ci.h"
#include "support/pty_capture.h"

namespace {

// Descriptor `target` of this process is `fd` while the guard lives (fd
// itself stays the caller's); what was there comes back at the end.
struct fd_as {
    int target;
    int saved;
    fd_as(int target_fd, int fd) : target(target_fd), saved(dup(target_fd)) {
        if (target == 1) fflush(stdout);
        EXPECT_EQ(dup2(fd, target), target);
    }
    ~fd_as() {
        if (target == 1) fflush(stdout);
        dup2(saved, target);
        close(saved);
    }
    fd_as(const fd_as&) = delete;
    fd_as& operator=(const fd_as&) = delete;
};

struct caps_want {
    uint32_t kind;
    int positioned, rereadable, size_known, size_fixed, std_stream, append;
};

std::string text(const bd_caps& c) {
    return "kind=" + std::to_string(c.kind) + " positioned=" + std::to_string(c.positioned) +
           " rereadable=" + std::to_string(c.rereadable) + " size_known=" + std::to_string(c.size_known) +
           " size_fixed=" + std::to_string(c.size_fixed) + " std_stream=" + std::to_string(c.std_stream) +
           " append=" + std::to_string(c.append);
}

std::string text(const caps_want& w) {
    return text(bd_caps{w.kind, static_cast<uint8_t>(w.positioned), static_cast<uint8_t>(w.rereadable),
                        static_cast<uint8_t>(w.size_known), static_cast<uint8_t>(w.size_fixed),
                        static_cast<uint8_t>(w.std_stream), static_cast<uint8_t>(w.append)});
}

// The size type the device answers is the one its record gives: a FIFO is
// no file that grows, a file on standard output no pseudo-file.
void expect_size_type(bd_dev* dev, const caps_want& want) {
    const uint32_t type = !want.size_known ? BLOCK_SIZE_UNLIMITED
                          : want.size_fixed ? BLOCK_SIZE_FIXED
                                            : BLOCK_SIZE_EXTENSIBLE;
    uint32_t got = 0;
    ASSERT_EQ(bd_ioctl(dev, BLOCK_GET_SIZE_TYPE, &got, sizeof got), 0) << bd_errmsg(dev);
    EXPECT_EQ(got, type);
    bd_dev_info info{};
    ASSERT_EQ(bd_info(dev, &info), 0) << bd_errmsg(dev);
    EXPECT_EQ(info.size_type, type);
}

class BdCaps : public BdFixture {
protected:
    // Opens name under oflag and compares its record with want.
    void expect_caps(const std::string& name, uint32_t oflag, const caps_want& want) {
        SCOPED_TRACE(name);
        dev_ptr dev(open(name, oflag));
        ASSERT_TRUE(dev) << verr_msg(&err);
        EXPECT_EQ(text(*bd_caps_of(dev.get())), text(want));
        expect_size_type(dev.get(), want);
    }
};

constexpr uint32_t k_out = OS_PF_RDWR | OS_PF_CREATE | OS_PF_TRUNC;

// Named files, devices, the pseudo-files and the image drivers.
TEST_F(BdCaps, EachKindSaysWhatItCanDo) {
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    pty_pair pty;
    ASSERT_TRUE(pty.ok());
    struct row {
        std::string name;
        uint32_t oflag;
        caps_want want;
    };
    const row rows[] = {
        {img, OS_PF_RDONLY, {BD_KIND_REGULAR, 1, 1, 1, 0, 0, 0}},
        {img, OS_PF_RDWR, {BD_KIND_REGULAR, 1, 1, 1, 0, 0, 0}},
        // What was written there cannot be read back.
        {img, OS_PF_WRONLY, {BD_KIND_REGULAR, 1, 0, 1, 0, 0, 0}},
        // A window of the file keeps the record of its device...
        {img + "?sector_off=8", OS_PF_RDONLY, {BD_KIND_REGULAR, 1, 1, 1, 0, 0, 0}},
        // ... but a partition has the size of its window (a file without a
        // partition table is its own single volume).
        {img + "?vol_idx=1", OS_PF_RDWR, {BD_KIND_REGULAR, 1, 1, 1, 1, 0, 0}},
        // Opened read-write, a FIFO does not wait for a writer. It has no
        // size to grow or cut.
        {fifo, OS_PF_RDWR, {BD_KIND_FIFO, 0, 0, 0, 0, 0, 0}},
        {ttyname(pty.writer), OS_PF_RDWR, {BD_KIND_TERMINAL, 0, 0, 0, 0, 0, 0}},
        // A character device: its trial seek works, its bytes change.
        {"/dev/urandom", OS_PF_RDONLY, {BD_KIND_CHAR, 1, 0, 0, 0, 0, 0}},
        {"/dev/null", OS_PF_RDWR, {BD_KIND_NULL, 1, 0, 0, 0, 0, 0}},
        {"/dev/zero", OS_PF_RDONLY, {BD_KIND_ZERO, 1, 1, 0, 0, 0, 0}},
        {"/dev/random", OS_PF_RDONLY, {BD_KIND_RANDOM, 1, 0, 0, 0, 0, 0}},
        // An image being made grows as it is written.
        {dir.file("new.kxz"), k_out | BD_OFLAG_IMAGE, {BD_KIND_IMAGE, 1, 1, 1, 0, 0, 0}},
        // The VMDK writer reads nothing back.
        {dir.file("new.vmdk?fsize=1048576"), k_out | BD_OFLAG_IMAGE, {BD_KIND_IMAGE, 1, 0, 1, 0, 0, 0}},
        // A cache image has its base's record, and its base's size.
        {img + "?wcache=memory", OS_PF_RDWR | BD_OFLAG_IMAGE, {BD_KIND_REGULAR, 1, 1, 1, 1, 0, 0}},
    };
    for (const row& r : rows) expect_caps(r.name, r.oflag, r.want);

    loop_dev loop(img, 512);
    // The rows above have run; only the block device's are left out.
    if (loop.path.empty()) TEST_UNAVAILABLE("no loop device can be attached here");
    expect_caps(loop.path, OS_PF_RDONLY, {BD_KIND_BLOCK, 1, 1, 1, 1, 0, 0});
    expect_caps(loop.path + "?sector_off=8", OS_PF_RDWR, {BD_KIND_BLOCK, 1, 1, 1, 1, 0, 0});
}

// Standard input and output say what their descriptors are: a file on
// either is positioned, from where its descriptor stood.
TEST_F(BdCaps, StandardStreamsSayWhatTheirDescriptorIs) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const int file = ::open(img.c_str(), O_RDONLY);
    const int appended = ::open(dir.file("log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int both = ::open(dir.file("both").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(both, 0);
    ASSERT_GE(file, 0);
    ASSERT_GE(appended, 0);
    struct row {
        const char* name;
        int target;
        int fd;
        caps_want want;
    };
    const row rows[] = {
        {"a pipe on standard input", 0, p[0], {BD_KIND_FIFO, 0, 0, 0, 0, 1, 0}},
        {"a socket on standard input", 0, sv[0], {BD_KIND_SOCKET, 0, 0, 0, 0, 1, 0}},
        // Positioned from where the descriptor stood; a file has the size
        // type of a file.
        {"a file on standard input", 0, file, {BD_KIND_REGULAR, 1, 1, 1, 0, 1, 0}},
        {"a pipe on standard output", 1, p[1], {BD_KIND_FIFO, 0, 0, 0, 0, 1, 0}},
        {"a file open for reading too on standard output", 1, both, {BD_KIND_REGULAR, 1, 1, 1, 0, 1, 0}},
        // Positioned, but every write lands at the end, and what it holds
        // cannot be read back.
        {"a file appended to on standard output", 1, appended, {BD_KIND_REGULAR, 1, 0, 1, 0, 1, 1}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        caps_want got{};
        {
            fd_as guard(r.target, r.fd);
            dev_ptr dev(open(r.target == 0 ? "/dev/stdin" : "/dev/stdout", r.target == 0 ? OS_PF_RDONLY : k_out));
            ASSERT_TRUE(dev) << verr_msg(&err);
            const bd_caps* c = bd_caps_of(dev.get());
            got = {c->kind, c->positioned, c->rereadable, c->size_known, c->size_fixed, c->std_stream, c->append};
            expect_size_type(dev.get(), r.want);
        }
        EXPECT_EQ(text(got), text(r.want));
    }
    for (int fd : {p[0], p[1], sv[0], sv[1], file, appended, both}) close(fd);
}

}  // namespace
