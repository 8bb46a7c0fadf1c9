// Waiting in tests for state that another thread or process changes: poll
// what can be observed instead of sleeping for a guessed time.
#pragma once

#include <chrono>
#include <functional>

namespace test_support {

// Calls condition every `step` until it is true (true) or `timeout` has
// passed on the steady clock (false, after one last call). Use as
// ASSERT_TRUE(eventually([&] { return ...; })) << what was expected;
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(30),
                std::chrono::milliseconds step = std::chrono::milliseconds(10));

}  // namespace test_support
