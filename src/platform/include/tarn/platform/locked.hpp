// A value with the lock that guards it. Taking the lock is the only way to the value.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace tarn {

template <class T>
class Locked {
 public:
  class Guard {
   public:
    Guard(std::unique_lock<std::mutex> lock, T& value) : lock_(std::move(lock)), value_(&value) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  Guard lock() { return Guard(std::unique_lock(mutex_), value_); }

  // Never waits: nullopt when another thread holds the lock.
  std::optional<Guard> try_lock() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return Guard(std::move(lock), value_);
  }

 private:
  std::mutex mutex_;
  T value_{};
};

}  // namespace tarn
