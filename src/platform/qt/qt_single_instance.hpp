// One running copy per user: a lock file and a local socket in the user's runtime folder, both
// named after the application identifier and the user.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace tarn::platform::qt {

class InstanceGuard {
 public:
  // `runtime_dir` empty: the user's runtime folder ($XDG_RUNTIME_DIR, else Qt's per-user one).
  explicit InstanceGuard(std::string identifier, std::filesystem::path runtime_dir = {});
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // Needs the Q(Core)Application. True for the first copy, which listens for later starts from
  // then on; false for a later copy, which has told the running one (the caller then exits 0).
  // A copy that was killed leaves a stale lock, which is taken over.
  bool acquire();

  // Called on the main thread once per later start.
  void on_second_instance(std::function<void()> callback);

  std::filesystem::path lock_path() const;
  std::filesystem::path socket_path() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tarn::platform::qt
