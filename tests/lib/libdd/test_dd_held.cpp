// A run whose thread of its own is inside a read of the input that does not
// return when the stop comes: the run ends and the context is freed while
// that thread is left behind; when its read returns at last, the thread is
// the last holder of the input device and of the run's stop request and
// frees them. The sanitizer build sees whether anything is touched after it
// is freed.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "libdd/dd.h"
#include "libjob/file_hash.h"
#include "libpal/memory/pl_mem.h"
#include "libpal/os/os_thread.h"
#include "support/gated_kind.h"
#include "support/log_capture.h"
#include "support/proc.h"
#include "support/wait_until.h"

namespace {

size_t open_descriptors() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

// Copies (or digests) in to out with blocks of 64 KiB, on the engine's
// threads: the options, for a run the caller starts and ends.
void copy_opts(dd_opts* o, const std::string& in, const std::string& out, uint32_t mode, uint32_t hash_mode) {
    dd_opts_init(o);
    o->mode = mode;
    o->hash_mode = hash_mode;
    o->in_name = pl_strdup(in.c_str());
    o->out_name = pl_strdup(out.c_str());
    o->ibs = o->obs = 65536;
    if (mode == DD_MODE_HASH) o->bs_count = 1024;
    o->flags |= DD_F_ST_NONE;
}

// Bytes that do not pack: a packed image of them is about as long as they
// are, its blocks one after the other.
std::string unpackable(size_t n) {
    std::string d(n, '\0');
    uint64_t x = 0x9e3779b97f4a7c15u;
    for (char& c : d) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }
    return d;
}

void drain(int fd) {
    while (readable(fd)) (void)read_byte(fd);
}

TEST(DdHeld, AThreadLeftBehindFreesWhatItHoldsWhenItsReadReturns) {
    struct row {
        const char* name;
        uint32_t mode;
        uint32_t hash_mode;
        const char* in;
        const char* out;
    };
    const row rows[] = {
        {"copy: read-ahead", DD_MODE_COPY, 0, "in.gated", "out.bin"},
        // The packers end while the reader is left behind in its read.
        {"copy into a packed image: read-ahead and packers", DD_MODE_COPY, 0, "in.gated", "out.kxz"},
        // On more than one processor the readers of their own of the image
        // (each with its own descriptor) are left behind and closed by the
        // last of them.
        {"copy of a packed image: extra readers", DD_MODE_COPY, 0, "in.gated.kxz", "out.bin"},
        {"per-block digests: pool task", DD_MODE_HASH, HASH_PSHA256, "in.gated", "out.bin"},
    };
    ASSERT_TRUE(gated_kind_register());
    dd_global_init();
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        for (int* p : {g_gated.entered, g_gated.gate, g_gated.closed}) ASSERT_EQ(pipe(p), 0);
        log_capture cap;
        temp_dir dir;
        const std::string in = dir.file(r.in);
        const std::string out = dir.file(r.out);
        constexpr uint64_t k_size = 16u << 20;
        g_gated.from = g_gated.to = INT64_MAX;
        if (std::string_view(r.in).ends_with(".kxz")) {
            // The image is made by a copy of its own; its reads in the middle
            // are held, not those of its header and offsets at its ends.
            const std::string raw = dir.file("raw");
            write_file(raw, unpackable(k_size));
            dd_opts make;
            copy_opts(&make, raw, in, DD_MODE_COPY, 0);
            dd_ctx* mk = dd_open();
            ASSERT_NE(mk, nullptr);
            ASSERT_EQ(dd_work(mk, &make), 0) << cap.all();
            ASSERT_EQ(dd_wait_stop(mk), 0) << cap.all();
            ASSERT_EQ(dd_close(mk), 0);
            dd_opts_free(&make);
            const auto image = static_cast<int64_t>(std::filesystem::file_size(in));
            g_gated.from = image / 4;
            g_gated.to = image / 2;
        } else {
            write_file(in, std::string(k_size, 'k'));
            g_gated.from = k_size / 2;
        }
        const uint32_t left_before = os_threads_left();
        const size_t fds_before = open_descriptors();

        dd_opts o;
        copy_opts(&o, in, out, r.mode, r.hash_mode);
        dd_ctx* ctx = dd_open();
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(dd_work(ctx, &o), 0) << cap.all();

        // The thread enters the gate; the stop ends the run without it. What
        // the opens closed before is not counted.
        ASSERT_EQ(read_byte(g_gated.entered[0]), 'e') << cap.all();
        drain(g_gated.closed[0]);
        dd_stop(ctx);
        EXPECT_EQ(dd_wait_stop(ctx), -DD_STOPPED) << cap.all();
        EXPECT_FALSE(dd_abandoned(ctx));
        EXPECT_EQ(dd_close(ctx), 0);
        EXPECT_GT(os_threads_left(), left_before) << cap.all();
        EXPECT_FALSE(readable(g_gated.closed[0])) << "the input was closed under a read";

        // The read returns: the thread's release closes the input.
        g_gated.from = INT64_MAX;
        const std::string bytes(64, 'g');
        ASSERT_EQ(write(g_gated.gate[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        EXPECT_EQ(read_byte(g_gated.closed[0]), 'c');
        ASSERT_TRUE(wait_until([&] { return os_threads_left() == left_before; })) << "a thread left behind never ended";
        EXPECT_EQ(open_descriptors(), fds_before) << "the stop request's descriptor, or the input's, stays open";
        dd_opts_free(&o);
        for (int* p : {g_gated.entered, g_gated.gate, g_gated.closed}) {
            close(p[0]);
            close(p[1]);
        }
    }
    g_gated.from = g_gated.to = INT64_MAX;
}

// The worker itself inside a read that does not return when the stop comes
// (blocks above 16 MiB are not read ahead): it is left behind after the
// bounded wait, dd_close lets go of the context, and the worker frees it -
// the devices, the buffers and the stop request - when its read returns.
TEST(DdHeld, AWorkerLeftBehindFreesTheContextWhenItsReadReturns) {
    ASSERT_TRUE(gated_kind_register());
    dd_global_init();
    for (int* p : {g_gated.entered, g_gated.gate, g_gated.closed}) ASSERT_EQ(pipe(p), 0);
    log_capture cap;
    temp_dir dir;
    const std::string in = dir.file("in.gated");
    constexpr uint64_t k_block = 32u << 20;
    write_file(in, std::string(k_block + k_block / 2, 'w'));
    g_gated.from = k_block + 1;
    g_gated.to = INT64_MAX;
    const uint32_t left_before = os_threads_left();
    const size_t fds_before = open_descriptors();

    dd_opts o;
    copy_opts(&o, in, dir.file("out.bin"), DD_MODE_COPY, 0);
    o.ibs = o.obs = k_block;
    dd_ctx* ctx = dd_open();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(dd_work(ctx, &o), 0) << cap.all();
    ASSERT_EQ(read_byte(g_gated.entered[0]), 'e') << cap.all();
    dd_stop(ctx);
    EXPECT_EQ(dd_wait_stop(ctx), -DD_STOPPED) << cap.all();
    ASSERT_TRUE(dd_abandoned(ctx)) << cap.all();
    EXPECT_EQ(dd_close(ctx), -1);
    EXPECT_GT(os_threads_left(), left_before);
    EXPECT_FALSE(readable(g_gated.closed[0])) << "the input was closed under the worker's read";

    g_gated.from = INT64_MAX;
    ASSERT_EQ(write(g_gated.gate[1], "g", 1), 1);
    EXPECT_EQ(read_byte(g_gated.closed[0]), 'c');
    ASSERT_TRUE(wait_until([&] { return os_threads_left() == left_before; })) << "a thread left behind never ended";
    EXPECT_EQ(open_descriptors(), fds_before) << "the stop request's descriptor, or the input's, stays open";
    dd_opts_free(&o);
    for (int* p : {g_gated.entered, g_gated.gate, g_gated.closed}) {
        close(p[0]);
        close(p[1]);
    }
}

}  // namespace
