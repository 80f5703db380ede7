// Polls a condition until it holds or a time limit passes; a last look after the limit decides.
#pragma once

#include <chrono>
#include <thread>

namespace tarn::test {

template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = std::chrono::milliseconds(5000),
                std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(step);
  }
  return condition();
}

}  // namespace tarn::test
