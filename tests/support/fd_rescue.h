// Ends a wait that a test expects something else to end: unless the scope
// is left first, a byte is written to the descriptor (or the test's action
// is taken) after ten seconds, so that a wait the test's own event did not
// end makes the test fail rather than hang. No timing is asserted: the byte
// only comes when something is wrong.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class fd_rescue {
public:
    explicit fd_rescue(int fd) : fd_rescue([fd] { (void)!write(fd, "r", 1); }) {}
    // The same with an action of the test's own instead of the byte (closing
    // the reader of a pipe that a write waits for, say).
    explicit fd_rescue(std::function<void()> action)
        : thread_([this, action = std::move(action)] {
              std::unique_lock<std::mutex> lk(mu_);
              if (!cv_.wait_for(lk, std::chrono::seconds(10), [this] { return done_; })) action();
          }) {}
    ~fd_rescue() {
        {
            std::lock_guard<std::mutex> lk(mu_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    fd_rescue(const fd_rescue&) = delete;
    fd_rescue& operator=(const fd_rescue&) = delete;

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;  // last: it starts once the rest is made
};
