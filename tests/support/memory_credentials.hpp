// A credential store in memory, with switches for a locked keyring and counters of what was asked.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tarn/platform/credentials.hpp"

namespace tarn::test {

class MemoryCredentials : public platform::CredentialStore {
 public:
  Result<std::optional<std::string>> get_password(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    ++reads;
    if (fail_reads) return fail("store locked");
    auto it = secrets_.find(key(service, account));
    if (it == secrets_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status set_password(std::string_view service, std::string_view account, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    if (fail_writes) return fail("the keyring is locked");
    secrets_[key(service, account)] = std::string(secret);
    return ok();
  }
  Status delete_password(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    secrets_.erase(key(service, account));
    ++deletes;
    return ok();
  }
  // What is stored under `service` and `account`, without counting a read.
  std::optional<std::string> secret(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    auto it = secrets_.find(key(service, account));
    if (it == secrets_.end()) return std::nullopt;
    return it->second;
  }
  // Atomic: a test may set or count them while another thread uses the store.
  std::atomic<bool> fail_reads = false;
  std::atomic<bool> fail_writes = false;
  std::atomic<int> deletes = 0;
  std::atomic<int> reads = 0;

 private:
  static std::string key(std::string_view s, std::string_view a) { return std::string(s) + '\n' + std::string(a); }
  std::mutex mutex_;
  std::map<std::string, std::string> secrets_;
};

}  // namespace tarn::test
