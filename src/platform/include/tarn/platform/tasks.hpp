// The task pool: workers for blocking work (network waits). Workers are started when work waits
// and no worker is free, up to a ceiling, and end after a while without work, so an idle program
// keeps few threads while a busy one still runs everything it may run at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <string_view>
#include <mutex>

namespace tarn::platform {

class TaskPool {
 public:
  // `max_workers`: the most tasks that run at once (at least 1); further tasks wait their turn.
  explicit TaskPool(std::size_t max_workers, std::chrono::milliseconds idle_retire = std::chrono::seconds(20));
  // Lets the queued tasks run, then waits for every worker to end.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void spawn(std::function<void()> task);

  // Workers alive right now (running a task or waiting for one).
  std::size_t workers();

 private:
  void work();
  const std::size_t max_workers_;
  const std::chrono::milliseconds idle_retire_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> queue_;
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;  // workers waiting for a task
  bool stopping_ = false;
};

// Starts a named thread (the name shows in debuggers and /proc); false when it cannot start.
bool spawn_thread(const char* name, std::function<void()> body, std::size_t stack_bytes = 0);

// Names the calling thread; Linux keeps the first 15 characters.
void name_this_thread(std::string_view name);

}  // namespace tarn::platform
