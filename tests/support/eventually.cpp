/*
 * Polls a condition in the calling thread, sleeping between tries.
 */
#include "tests/support/eventually.h"

#include <thread>

namespace test_support {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(step);
  }
  // With a zero timeout the loop is skipped and this call decides.
  return condition();
}

}  // namespace test_support
