#include "tarn/platform/tasks.hpp"

#include <pthread.h>

#include <memory>
#include <system_error>
#include <thread>

namespace tarn::platform {

TaskPool::TaskPool(std::size_t max_workers, std::chrono::milliseconds idle_retire)
    : max_workers_(max_workers == 0 ? 1 : max_workers), idle_retire_(idle_retire) {}

TaskPool::~TaskPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  ready_.notify_all();
  ended_.wait(lock, [this] { return workers_ == 0; });
  // Left only when no worker could ever be started.
  while (!queue_.empty()) {
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

void TaskPool::spawn(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  // Every waiting worker takes one task; start another when tasks outnumber them.
  if (queue_.size() > idle_ && workers_ < max_workers_) {
    try {
      std::thread([this] { work(); }).detach();
      ++workers_;
      ++idle_;  // counted as waiting until it has taken its first task
    } catch (const std::system_error&) {
      // No thread now: the task waits for a worker that is already running.
    }
  }
  ready_.notify_one();
}

std::size_t TaskPool::workers() {
  std::lock_guard lock(mutex_);
  return workers_;
}

void TaskPool::work() {
  // Named so that a profile or a per-thread count tells the pool from the main thread.
  name_this_thread("task-pool");
  std::unique_lock lock(mutex_);
  for (;;) {
    // `idle_` already counts this worker.
    const bool woken = ready_.wait_for(lock, idle_retire_, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty() && (stopping_ || !woken)) break;
    if (queue_.empty()) continue;
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    --idle_;
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
    ++idle_;
  }
  --idle_;
  --workers_;
  ended_.notify_all();
}

namespace {
struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* raw) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
  name_this_thread(start->name);
  start->body();
  return nullptr;
}
}  // namespace

void name_this_thread(std::string_view name) {
  pthread_setname_np(pthread_self(), std::string(name.substr(0, 15)).c_str());
}

bool spawn_thread(const char* name, std::function<void()> body, std::size_t stack_bytes) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0;
  if (ok && stack_bytes > 0) ok = pthread_attr_setstacksize(&attr, stack_bytes) == 0;
  pthread_t thread;
  auto* start = new ThreadStart{name, std::move(body)};
  if (ok) ok = pthread_create(&thread, &attr, thread_main, start) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) delete start;
  return ok;
}

}  // namespace tarn::platform
