// Writers and readers of one cache file: a second writer is refused at its
// open, whatever name it reaches the cache by, and a reader beside the writer
// never sees a block half changed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "kxi_test_util.h"
#include "libkxi/fcache.h"
#include "libpal/os/posix/os_fd_lock.h"
#include "support/wait_until.h"

namespace {

using namespace kxi_test;

using BdKxiWriters = KxiFixture;

TEST_F(BdKxiWriters, ASecondWriterIsRefusedAtItsOpen) {
    const std::string cache = cache_dir + "/c.cache";
    const std::string proj = cache_dir + "/c.kxi";
    std::string model = base_data;
    dev_ptr first(open(wcache("c.cache"), OS_PF_RDWR | OS_PF_CREATE | OS_PF_TRUNC));
    ASSERT_TRUE(first) << verr_msg(&err);
    ASSERT_TRUE(write_at(first.get(), model, MiB, std::string(4096, 'f')));
    const std::string proj_text = read_file(proj);

    // The other names of the same cache file: the project, a spelling with
    // other keys, a path through another directory.
    ASSERT_EQ(symlink(cache_dir.c_str(), dir.file("link").c_str()), 0);
    const std::string names[] = {wcache("c.cache"), proj, wcache("c.cache", "&wcache_read=1"),
                                 base + "?wcache=" + dir.file("link/c.cache")};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        dev_ptr second(open(name, OS_PF_RDWR));
        EXPECT_FALSE(second) << "two writers share one cache file";
        EXPECT_EQ(err.code, VERR_RESOURCE_BUSY);
        EXPECT_NE(std::string(verr_msg(&err)).find("] is in use by another writer"), std::string::npos)
            << verr_msg(&err);
    }
    EXPECT_EQ(read_file(proj), proj_text) << "a refused writer rewrote the project";

    // Readers, and writers of other caches, are not held up.
    struct row {
        std::string name;
        uint32_t oflag;
        const std::string& sees;
    };
    const row others[] = {{wcache("c.cache"), OS_PF_RDONLY, model},
                          {proj, OS_PF_RDONLY, model},
                          {wcache("memory"), OS_PF_RDWR, base_data},
                          {wcache("other.cache"), OS_PF_RDWR, base_data}};
    for (const auto& r : others) {
        SCOPED_TRACE(r.name);
        dev_ptr dev(open(r.name, r.oflag));
        ASSERT_TRUE(dev) << verr_msg(&err);
        EXPECT_TRUE(read_dev(dev.get()) == r.sees);
    }

    // Once the first writer is gone the next one goes on with its cache.
    bd_close(first.d);
    first.d = nullptr;
    dev_ptr next(open(proj, OS_PF_RDWR));
    ASSERT_TRUE(next) << verr_msg(&err);
    ASSERT_TRUE(write_at(next.get(), model, 0, std::string(512, 'n')));
    EXPECT_TRUE(read_dev(next.get()) == model);
    EXPECT_TRUE(read_file(base) == base_data);
}

// Whether a lock request on the file waits: /proc/locks shows waiters with
// "->" before their lock.
bool lock_waiter_on(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
        if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
    return false;
}

// The other side of the update lock, held by the test: a writer in the
// middle of a change (exclusive) or a reader in the middle of a read
// (shared). While it is held, the handle's step must wait; the test changes
// the file meanwhile, and the step runs once the lock is released.
struct held_update {
    int fd;
    explicit held_update(const std::string& cache, bool exclusive) {
        fd = ::open(cache.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0 && os_fd_lock(fd, OS_FD_LOCK_OFD | (exclusive ? 2 : OS_FD_LOCK_READ), FCACHE_LOCK_UPDATE, 1) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~held_update() {
        if (fd >= 0) ::close(fd);
    }
    held_update(const held_update&) = delete;
    held_update& operator=(const held_update&) = delete;
};

// Runs step on a thread while the update lock is held, and tells whether it
// waited for the lock (it did not end before a waiter showed).
bool waits_for_the_lock(const std::string& cache, held_update& held, const std::function<void()>& step,
                        const std::function<void()>& meanwhile) {
    std::atomic<bool> done{false};
    std::thread t([&] {
        step();
        done = true;
    });
    bool waited = wait_until([&] { return done || lock_waiter_on(cache); }, 10000) && !done;
    meanwhile();
    ::close(held.fd);
    held.fd = -1;
    t.join();
    return waited;
}

TEST_F(BdKxiWriters, AReaderBesideTheWriterSeesWholeBlocks) {
    const std::string cache = cache_dir + "/c.cache";
    std::string model = base_data;
    dev_ptr writer(open(wcache("c.cache"), OS_PF_RDWR));
    ASSERT_TRUE(writer) << verr_msg(&err);
    ASSERT_TRUE(write_at(writer.get(), model, 0, std::string(MiB, 'a')));
    dev_ptr reader(open(wcache("c.cache"), OS_PF_RDONLY));
    ASSERT_TRUE(reader) << verr_msg(&err);

    // A writer half-way through rewriting cached block 0: the reader waits
    // and then sees the block as it was written, never half 'a' and half 'b'.
    {
        held_update held(cache, true);
        ASSERT_GE(held.fd, 0);
        const std::string half(MiB / 2, 'b');
        ASSERT_EQ(pwrite(held.fd, half.data(), half.size(), k_data_start), static_cast<ssize_t>(half.size()));
        std::string got(MiB, '\0');
        int64_t r = -2;
        ssize_t second_half = -1;
        const bool waited = waits_for_the_lock(
            cache, held, [&] { r = bd_pread(reader.get(), &got[0], MiB, 0); },
            [&] { second_half = pwrite(held.fd, half.data(), half.size(), k_data_start + MiB / 2); });
        EXPECT_TRUE(waited) << "the reader read during a change";
        ASSERT_EQ(second_half, static_cast<ssize_t>(half.size()));
        EXPECT_EQ(r, MiB) << bd_errmsg(reader.get());
        EXPECT_TRUE(got == std::string(MiB, 'b')) << "the reader saw a block half changed";
        model.replace(0, MiB, got);
    }

    // A reader half-way through reading: the writer's change of a cached
    // block and its new block both wait for it.
    struct change {
        const char* what;
        int64_t off;
    };
    const change changes[] = {{"into a cached block", 4096}, {"a new block", 2 * MiB}};
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        held_update held(cache, false);
        ASSERT_GE(held.fd, 0);
        const long long size_before = size_of(cache);
        const std::string before = read_file(cache);
        bool wrote = false;
        bool unchanged = false;
        const bool waited = waits_for_the_lock(
            cache, held, [&] { wrote = write_at(writer.get(), model, c.off, std::string(512, 'w')); },
            [&] { unchanged = read_file(cache) == before; });
        EXPECT_TRUE(waited) << "the writer changed the file during a read";
        EXPECT_TRUE(unchanged) << "the writer changed the file under a reader";
        EXPECT_TRUE(wrote) << bd_errmsg(writer.get());
        EXPECT_GE(size_of(cache), size_before);
    }
    EXPECT_TRUE(read_dev(writer.get()) == model);
}

}  // namespace
