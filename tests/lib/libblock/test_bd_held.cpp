// A device whose job has a thread left behind inside a read of it: bd_close
// lets the caller go on at once, and the device - its handle, its
// descriptor, the job and the stop request they read - is freed only when
// that read returns. The sanitizer build sees whether anything is touched
// after it is freed.
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "bd_test_util.h"
#include "libblock/bd.h"
#include "libjob/file_hash.h"
#include "libpal/basic/stop_flag.h"
#include "libpal/os/os_thread.h"
#include "support/gated_kind.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace {

TEST(BdHeld, ADeviceIsFreedWhenTheJobThreadInsideItsReadReturns) {
    ASSERT_TRUE(gated_kind_register());
    for (int* p : {g_gated.entered, g_gated.gate, g_gated.closed}) ASSERT_EQ(pipe(p), 0);
    log_capture cap;
    temp_dir dir;
    const std::string path = dir.file("in.gated");
    constexpr uint64_t k_size = 8u << 20;
    write_file(path, sector_file_data(k_size / 512));
    g_gated.from = k_size / 2;
    const uint32_t left_before = os_threads_left();
    const uint32_t kept_before = bd_kept_open();

    stop_flag* run = stop_flag_new(nullptr);
    ASSERT_NE(run, nullptr);
    verr_info err{};
    bd_dev* dev = bd_open2s(path.c_str(), OS_PF_RDONLY, reinterpret_cast<uint64_t>(run), &err);
    ASSERT_NE(dev, nullptr) << verr_msg(&err);
    bd_hash_param hp{};
    hp.hash_flag = HASH_PSHA256;
    hp.bs = 65536;
    hp.thread = 1;
    ASSERT_EQ(bd_hash_init(dev, &hp), 0) << bd_errmsg(dev);
    ASSERT_NE(dev->hash->job.shared_read, nullptr) << "the pool's threads read the file themselves";

    // The range is read on the pool's threads; one of them enters the gate.
    int cal = 0;
    std::thread caller([&] { cal = bd_hash_cal(dev, 0, static_cast<int64_t>(k_size), nullptr, 0); });
    const char entered = read_byte(g_gated.entered[0]);
    stop_flag_request(run);
    caller.join();
    ASSERT_EQ(entered, 'e');
    EXPECT_EQ(cal, -1);

    // The close leaves the thread in the read behind and returns: the
    // device stays open for it, with the stop request it reads.
    EXPECT_EQ(bd_close(dev), 0);
    EXPECT_TRUE(cap.contains("a job thread still reads the device: it stays open")) << cap.all();
    EXPECT_GT(os_threads_left(), left_before);
    EXPECT_EQ(bd_kept_open(), kept_before + 1);
    EXPECT_FALSE(readable(g_gated.closed[0])) << "the descriptor was closed under a read";
    EXPECT_GT(run->refs.load(), 1u) << "the stop request was let go under a read";

    // The read returns: the last holder closes the descriptor and frees the
    // device, the job and its hold on the stop request.
    g_gated.from = INT64_MAX;
    const std::string bytes(64, 'g');
    ASSERT_EQ(write(g_gated.gate[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(read_byte(g_gated.closed[0]), 'c');
    ASSERT_TRUE(wait_until([&] { return os_threads_left() == left_before; })) << "a thread left behind never ended";
    EXPECT_EQ(bd_kept_open(), kept_before);
    EXPECT_EQ(run->refs.load(), 1u);
    stop_flag_release(run);
    for (int* p : {g_gated.entered, g_gated.gate, g_gated.closed}) {
        close(p[0]);
        close(p[1]);
    }
}

}  // namespace
