// The command's signal routes, in-process: raise() runs the handler on the
// calling thread before it returns, so a stop it requests is set by then;
// summaries come on the signal thread.
#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include "kxdd_sig.h"
#include "libpal/basic/stop_flag.h"

namespace {

constexpr auto k_wait = std::chrono::seconds(10);  // only reached when something is wrong

// A counted stop request, let go at the end of the test.
struct owned_stop {
    stop_flag* s = stop_flag_new(nullptr);
    ~owned_stop() { stop_flag_release(s); }
    bool set() const { return stop_flag_set(s); }
};

// The summary route of a test: counts its calls and the threads they come
// on; while held, a call waits in it (as a summary whose write to standard
// error waits for a reader).
struct summaries {
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
    bool held = false;
    bool inside = false;
    bool on_caller_thread = false;
    pthread_t caller = pthread_self();

    static void print(void* arg) {
        auto* s = static_cast<summaries*>(arg);
        std::unique_lock<std::mutex> g(s->mu);
        s->inside = true;
        ++s->calls;
        if (pthread_equal(pthread_self(), s->caller)) s->on_caller_thread = true;
        s->cv.notify_all();
        s->cv.wait(g, [s] { return !s->held; });
        s->inside = false;
        s->cv.notify_all();
    }
    // Waits until the route was called n times; the calls so far.
    int wait_calls(int n) {
        std::unique_lock<std::mutex> g(mu);
        cv.wait_for(g, k_wait, [&] { return calls >= n; });
        return calls;
    }
    void hold(bool on) {
        std::lock_guard<std::mutex> g(mu);
        held = on;
        cv.notify_all();
    }
};

// The signal thread with the routes of a test, all taken away at its end.
struct signals {
    signals() { started = kxdd_sig_start() == 0; }
    ~signals() { kxdd_sig_end(); }
    bool started;
};

// The same with a stop and a summary route.
struct routed : signals {
    owned_stop stop;
    summaries sum;
    routed() {
        kxdd_sig_route_stops(stop.s);
        kxdd_sig_route_summaries(&summaries::print, &sum);
    }
};

TEST(KxddSig, EachSignalReachesItsRoute) {
    routed sig;
    ASSERT_TRUE(sig.started);
    owned_stop& stop = sig.stop;
    summaries& sum = sig.sum;

    raise(SIGUSR1);
    EXPECT_EQ(sum.wait_calls(1), 1);
    EXPECT_FALSE(sum.on_caller_thread) << "a summary is printed on the signal thread";
    EXPECT_FALSE(stop.set()) << "SIGUSR1 is not a stop";
    // The handler requests the stop itself, before raise returns.
    for (int s : {SIGINT, SIGPIPE}) {
        SCOPED_TRACE(s);
        owned_stop next;
        kxdd_sig_route_stops(next.s);
        raise(s);
        EXPECT_TRUE(next.set());
    }
    EXPECT_FALSE(stop.set()) << "a stop goes to the route of its moment";
}

// A SIGINT that comes while no stop is routed (the engine is not made yet)
// is requested on the stop routed next, and only on that one.
TEST(KxddSig, AStopBeforeTheRouteIsHandedToItOnce) {
    signals sig;
    ASSERT_TRUE(sig.started);
    raise(SIGINT);
    owned_stop first, second, third;
    kxdd_sig_route_stops(first.s);
    EXPECT_TRUE(first.set());
    kxdd_sig_route_stops(second.s);
    EXPECT_FALSE(second.set()) << "handed over once";
    kxdd_sig_route_stops(third.s);
    raise(SIGPIPE);
    EXPECT_TRUE(third.set());
    EXPECT_FALSE(second.set());
}

// While a summary waits in its write, the stops still come at once, and the
// SIGUSR1s that came meanwhile are answered once it is out.
TEST(KxddSig, AStopIsNotHeldBehindASummaryThatWaits) {
    routed sig;
    ASSERT_TRUE(sig.started);
    owned_stop& stop = sig.stop;
    summaries& sum = sig.sum;
    sum.hold(true);
    raise(SIGUSR1);
    ASSERT_EQ(sum.wait_calls(1), 1);
    for (int i = 0; i < 100000; ++i) raise(SIGUSR1);
    raise(SIGINT);
    EXPECT_TRUE(stop.set());
    sum.hold(false);
    EXPECT_GE(sum.wait_calls(2), 2);
}

// Taking the summary route away (before the engine's context is freed)
// waits for the summary that prints.
TEST(KxddSig, TakingTheSummaryRouteAwayWaitsForTheSummary) {
    signals sig;
    ASSERT_TRUE(sig.started);
    summaries sum;
    kxdd_sig_route_summaries(&summaries::print, &sum);
    sum.hold(true);
    raise(SIGUSR1);
    ASSERT_EQ(sum.wait_calls(1), 1);
    std::mutex mu;
    std::condition_variable cv;
    bool taken = false;
    std::thread unroute([&] {
        kxdd_sig_route_summaries(nullptr, nullptr);
        std::lock_guard<std::mutex> g(mu);
        taken = true;
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> g(mu);
        EXPECT_FALSE(cv.wait_for(g, std::chrono::milliseconds(300), [&] { return taken; }))
            << "the route went while its summary printed";
    }
    sum.hold(false);
    unroute.join();
    EXPECT_TRUE(taken);
    EXPECT_FALSE(sum.inside);
}

// The routes end with the signal thread: a signal after the end reaches
// neither, and the handler stays (the process does not end on SIGUSR1).
TEST(KxddSig, TheEndTakesTheRoutesAway) {
    owned_stop stop;
    summaries sum;
    {
        signals sig;
        ASSERT_TRUE(sig.started);
        kxdd_sig_route_stops(stop.s);
        kxdd_sig_route_summaries(&summaries::print, &sum);
    }
    raise(SIGUSR1);
    raise(SIGINT);
    EXPECT_FALSE(stop.set());
    signals again;
    ASSERT_TRUE(again.started);
    owned_stop next;
    kxdd_sig_route_stops(next.s);
    EXPECT_FALSE(next.set()) << "signals before a start are forgotten";
    EXPECT_EQ(sum.calls, 0);
}

}  // namespace
