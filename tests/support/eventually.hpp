#pragma once
// Waiting for what another thread or process brings about where nothing signals it (a gauge, a
// port being opened, descriptors being given back): the condition is tried again until it
// holds, at once or after `pause`. The time-out only ends a test that hangs.

#include <chrono>
#include <thread>

namespace testing_support {

inline constexpr std::chrono::seconds hung_test{60};

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds pause = {}) {
    const auto deadline = std::chrono::steady_clock::now() + hung_test;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (pause.count() == 0) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(pause);
        }
    }
    return true;
}

}  // namespace testing_support
