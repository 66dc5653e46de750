// The stop request that the network waits, the transfer driver, the remote
// client's retries, the file layer and the device jobs all ask through one
// check, its records below one another, and the waits it ends.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "libpal/basic/stop_flag.h"
#include "libpal/memory/pl_mem.h"
#include "support/fd_rescue.h"

namespace {

// A record obeys its own request and every request above it, never one
// below it: a job's record ends the job alone, the run's ends everything.
TEST(StopFlag, ARecordObeysTheRequestsAboveIt) {
    EXPECT_FALSE(stop_flag_set(nullptr));
    stop_flag run{};
    stop_flag job{};
    job.parent = &run;
    stop_flag lane{};
    lane.parent = &job;
    EXPECT_FALSE(stop_flag_set(&lane));
    stop_flag_request(&job);
    EXPECT_TRUE(stop_flag_set(&lane));
    EXPECT_TRUE(stop_flag_set(&job));
    EXPECT_FALSE(stop_flag_set(&run)) << "a request reaches down, never up";
    stop_flag other{};
    other.parent = &run;
    EXPECT_FALSE(stop_flag_set(&other));
    stop_flag_request(&run);
    EXPECT_TRUE(stop_flag_set(&other));
}

// A counted record lives while anything holds it; it holds its parent, so
// a record below the run's keeps the run's alive. Records the caller
// embeds are not counted: hold and release leave them alone.
TEST(StopFlag, CountedRecordsLiveWhileHeld) {
    const pl_mem_stat before = pl_mem_stat_get();
    stop_flag* run = stop_flag_new(nullptr);
    ASSERT_NE(run, nullptr);
    EXPECT_GE(run->wake_fd, 0);
    stop_flag* job = stop_flag_new(run);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->parent, run);
    EXPECT_EQ(stop_flag_hold(job), job);
    stop_flag_release(run);  // the maker lets go; the job's record still holds it
    stop_flag_release(job);
    stop_flag_request(const_cast<stop_flag*>(job->parent));
    EXPECT_TRUE(stop_flag_set(job));
    stop_flag_release(job);  // the last holder frees both
    EXPECT_EQ(pl_mem_stat_get().malloc_count, before.malloc_count);

    stop_flag mine{};
    EXPECT_EQ(stop_flag_hold(&mine), &mine);
    stop_flag_release(&mine);
    stop_flag_release(nullptr);
    EXPECT_EQ(mine.refs.load(), 0u);
    stop_flag_request(&mine);
    EXPECT_TRUE(stop_flag_set(&mine));
}

// A wait on a descriptor ends with the descriptor ready, the time up or a
// request - made before the wait or during it, on the record or above it.
// A request during a sleep ends it; the rescue's byte would end a wait that
// the request did not.
TEST(StopFlag, WaitsEndAtTheRequest) {
    struct wait_case {
        const char* name;
        bool counted;
        bool on_parent;
    };
    const wait_case cases[] = {
        {"embedded", false, false},
        {"counted", true, false},
        {"below a counted one", true, true},
    };
    for (const wait_case& c : cases) {
        SCOPED_TRACE(c.name);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        stop_flag embedded{};
        stop_flag* run = c.counted ? stop_flag_new(nullptr) : &embedded;
        stop_flag* own = c.on_parent ? stop_flag_new(run) : run;
        EXPECT_EQ(stop_flag_wait_fd(own, p[0], POLLIN, 0), 0) << "nothing to read, no time";
        ASSERT_EQ(write(p[1], "x", 1), 1);
        EXPECT_EQ(stop_flag_wait_fd(own, p[0], POLLIN, -1), 1);
        char b;
        ASSERT_EQ(read(p[0], &b, 1), 1);
        EXPECT_FALSE(stop_flag_sleep(own, 1)) << "a sleep without a request runs out";

        std::atomic<int> got{99};
        {
            fd_rescue rescue(p[1]);
            std::thread waiter([&] { got = stop_flag_wait_fd(own, p[0], POLLIN, -1); });
            stop_flag_request(run);
            waiter.join();
        }
        EXPECT_EQ(got.load(), -2);
        EXPECT_TRUE(stop_flag_sleep(own, 60000)) << "a sleep under a request ends at once";
        if (own != run) stop_flag_release(own);
        if (c.counted) stop_flag_release(run);
        close(p[0]);
        close(p[1]);
    }
}

}  // namespace
