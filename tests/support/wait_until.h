// Waits for a condition that another thread makes true (a thread left
// behind ending, a worker finishing), with a bound: a fault then fails the
// test's expectation within seconds instead of hanging the suite.
#pragma once

#include <chrono>
#include <thread>

// Whether pred held within ms milliseconds (looked at every millisecond).
template <class Pred>
bool wait_until(Pred pred, int ms = 30000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= until) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
