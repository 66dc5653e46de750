// A run whose thread of its own is inside a read of the input that does not
// return when the stop comes: the run ends and the context is freed while
// that thread is left behind; when its read returns at last, the thread is
// the last holder of the input device and of the run's stop request and
// frees them. The sanitizer build sees whether anything is touched after it
// is freed.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "libdd/dd.h"
#include "libjob/file_hash.h"
#include "libpal/memory/pl_mem.h"
#include "libpal/os/os_thread.h"
#include "support/gated_kind.h"
#include "support/log_capture.h"
#include "support/proc.h"

namespace {

size_t open_descriptors() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

TEST(DdHeld, AThreadLeftBehindFreesWhatItHoldsWhenItsReadReturns) {
    struct row {
        const char* name;
        uint32_t mode;
        uint32_t hash_mode;
    };
    const row rows[] = {
        {"copy: read-ahead", DD_MODE_COPY, 0},
        {"per-block digests: pool task", DD_MODE_HASH, HASH_PSHA256},
    };
    ASSERT_TRUE(gated_kind_register());
    dd_global_init();
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        for (int* p : {g_gated.entered, g_gated.gate, g_gated.closed}) ASSERT_EQ(pipe(p), 0);
        log_capture cap;
        temp_dir dir;
        const std::string in = dir.file("in.gated");
        const std::string out = dir.file("out.bin");
        constexpr uint64_t k_size = 16u << 20;
        write_file(in, std::string(k_size, 'k'));
        g_gated.from = k_size / 2;
        const uint32_t left_before = os_threads_left();
        const size_t fds_before = open_descriptors();

        dd_opts o;
        dd_opts_init(&o);
        o.mode = r.mode;
        o.hash_mode = r.hash_mode;
        o.in_name = pl_strdup(in.c_str());
        o.out_name = pl_strdup(out.c_str());
        o.ibs = o.obs = 65536;
        if (r.mode == DD_MODE_HASH) o.bs_count = 1024;
        o.flags |= DD_F_ST_NONE;
        dd_ctx* ctx = dd_open();
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(dd_work(ctx, &o), 0) << cap.all();

        // The thread enters the gate; the stop ends the run without it.
        ASSERT_EQ(read_byte(g_gated.entered[0]), 'e') << cap.all();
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
        while (os_threads_left() != left_before) std::this_thread::yield();
        EXPECT_EQ(open_descriptors(), fds_before) << "the stop request's descriptor, or the input's, stays open";
        dd_opts_free(&o);
        for (int* p : {g_gated.entered, g_gated.gate, g_gated.closed}) {
            close(p[0]);
            close(p[1]);
        }
    }
}

}  // namespace
