// A private X server for tests that need a display of their own, optionally with a window manager
// (openbox) and a tray host (trayer). Everything started here ends with the object.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "eventually.hpp"

extern char** environ;

namespace tarn::testing {

// Starts a program quietly; it is told to end (SIGTERM) if the test process dies first.
inline pid_t spawn_quiet(std::vector<std::string> argv, const std::vector<std::string>& extra_env = {}) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_strings = extra_env;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  std::vector<char*> env;
  for (auto& e : env_strings) env.push_back(e.data());
  env.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(1);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  ::dup2(null, 2);
  ::execvpe(args[0], args.data(), env.data());
  ::_exit(127);
}

inline bool have_program(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

using test::eventually;

class PrivateDisplay {
 public:
  // Starts Xvfb on a free display number; `ok()` says whether it came up.
  PrivateDisplay() {
    if (!have_program("Xvfb")) return;
    int number = 140 + static_cast<int>(::getpid() % 400);
    while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number)) ||
           std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock"))
      ++number;
    name_ = ":" + std::to_string(number);
    pids_.push_back(spawn_quiet({"Xvfb", name_, "-screen", "0", "1280x800x24", "-noreset", "-nolisten", "tcp"}));
    up_ = pids_.back() > 0 && eventually([&] { return std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number)); });
  }
  ~PrivateDisplay() {
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it)
      if (*it > 0) {
        ::kill(*it, SIGTERM);
        ::waitpid(*it, nullptr, 0);
      }
  }
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  bool ok() const { return up_; }
  const std::string& name() const { return name_; }
  // The X server's process.
  pid_t server_pid() const { return pids_.empty() ? -1 : pids_.front(); }

  // Starts a program on this display; its pid, or -1.
  pid_t run(std::vector<std::string> argv) {
    pids_.push_back(spawn_quiet(std::move(argv), {"DISPLAY=" + name_}));
    return pids_.back();
  }

 private:
  std::string name_;
  bool up_ = false;
  std::vector<pid_t> pids_;
};

}  // namespace tarn::testing
