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

struct probe {
    int answer;
    int calls;
    uint32_t last_ms;
};

int ask(void* arg, uint32_t ms) {
    auto* p = static_cast<probe*>(arg);
    ++p->calls;
    p->last_ms = ms;
    return p->answer;
}

TEST(StopFlag, WordThenCallbackWithTheWaitNeverNegative) {
    struct row {
        uint32_t word;
        bool with_cb;
        int answer;
        int32_t ms;
        bool stopped;
        int calls;         // the callback is not asked once the word says stop
        uint32_t seen_ms;  // what the callback was given
    };
    constexpr row rows[] = {
        {0, false, 0, 300, false, 0, 0},  // nothing set: never stopped
        {1, false, 0, 300, true, 0, 0},   // the word alone
        {1, true, 0, 300, true, 0, 0},    // the word wins; no call
        {0, true, 0, 300, false, 1, 300}, // the callback says go on
        {0, true, 1, 300, true, 1, 300},  // the callback says stop
        {0, true, 1, -5, true, 1, 0},     // a negative wait is handed over as 0
        {0, true, 7, 0, true, 1, 0},      // any non-zero answer stops
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "word=" << r.word << " cb=" << r.with_cb << " answer=" << r.answer
                                        << " ms=" << r.ms);
        probe p{r.answer, 0, 12345};
        stop_flag s{};
        s.stop.store(r.word);
        if (r.with_cb) {
            s.cb = &ask;
            s.arg = &p;
        }
        EXPECT_EQ(pl_stop_requested(&s, r.ms), r.stopped);
        EXPECT_EQ(p.calls, r.calls);
        if (r.calls) {
            EXPECT_EQ(p.last_ms, r.seen_ms);
        }
    }
    EXPECT_FALSE(pl_stop_requested(nullptr, 100));
    // Without a wait the callback is asked with 0.
    probe p{0, 0, 12345};
    stop_flag s{};
    s.cb = &ask;
    s.arg = &p;
    EXPECT_FALSE(pl_stop_requested(&s));
    EXPECT_EQ(p.last_ms, 0u);
}

// A record obeys its own request and every request above it, never one
// below it: a job's record ends the job alone, the run's ends everything.
// Callbacks are asked along the chain only when no word is set.
TEST(StopFlag, ARecordObeysTheRequestsAboveIt) {
    stop_flag run{};
    stop_flag job{};
    job.parent = &run;
    stop_flag lane{};
    lane.parent = &job;
    EXPECT_FALSE(pl_stop_requested(&lane));
    stop_flag_request(&job);
    EXPECT_TRUE(stop_flag_set(&lane));
    EXPECT_TRUE(stop_flag_set(&job));
    EXPECT_FALSE(stop_flag_set(&run)) << "a request reaches down, never up";
    stop_flag other{};
    other.parent = &run;
    EXPECT_FALSE(pl_stop_requested(&other));
    stop_flag_request(&run);
    EXPECT_TRUE(pl_stop_requested(&other));

    probe p{1, 0, 0};
    stop_flag top{};
    top.cb = &ask;
    top.arg = &p;
    stop_flag below{};
    below.parent = &top;
    EXPECT_TRUE(pl_stop_requested(&below, 40));
    EXPECT_EQ(p.calls, 1);
    EXPECT_EQ(p.last_ms, 40u);
    EXPECT_FALSE(stop_flag_set(&below)) << "only the words, no callback";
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
