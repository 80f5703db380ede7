#include "tarn/platform/opener.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

extern char** environ;

namespace tarn::platform {

namespace {

constexpr const char* OPENER = "xdg-open";
constexpr std::chrono::milliseconds OPENER_POLL{20};

std::string could_not_start(const std::string& why) { return "the browser could not be started: " + why; }

}  // namespace

Status open_with_system_opener(std::string_view url, std::chrono::milliseconds settle) {
  std::string target(url);
  char* argv[] = {const_cast<char*>(OPENER), target.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The opener reads nothing from the program's standard input.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, OPENER, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return fail(could_not_start(std::string(OPENER) + " could not be run: " + std::strerror(spawned)));

  const auto deadline = std::chrono::steady_clock::now() + settle;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ok();
      if (WIFEXITED(status))
        return fail(could_not_start(std::string(OPENER) + " exited with status " + std::to_string(WEXITSTATUS(status))));
      if (WIFSIGNALED(status))
        return fail(could_not_start(std::string(OPENER) + " ended by signal " + std::to_string(WTERMSIG(status))));
      return ok();
    }
    if (done < 0 && errno != EINTR) return ok();  // reaped elsewhere: nothing more can be learnt
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(OPENER_POLL);
  }
  // Still running: the browser runs in the opener's foreground. It is reaped when it ends.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return ok();
}

}  // namespace tarn::platform
