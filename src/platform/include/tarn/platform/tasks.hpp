// The task pool: workers for blocking work (network waits), sized for many concurrent calls.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarn::platform {

class TaskPool {
 public:
  explicit TaskPool(std::size_t workers);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void spawn(std::function<void()> task);

 private:
  void work();
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Starts a named thread (the name shows in debuggers and /proc); false when it cannot start.
bool spawn_thread(const char* name, std::function<void()> body, std::size_t stack_bytes = 0);

}  // namespace tarn::platform
