#include "tarn/platform/opener.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "tarn/platform/tasks.hpp"

extern char** environ;

namespace tarn::platform {

namespace {

constexpr const char* OPENER = "xdg-open";

std::string could_not_start(const std::string& why) { return "the browser could not be started: " + why; }

// How the opener ended, from its wait status.
Status opener_ending(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return fail(could_not_start(std::string(OPENER) + " exited with status " + std::to_string(WEXITSTATUS(status))));
  if (WIFSIGNALED(status))
    return fail(could_not_start(std::string(OPENER) + " ended by signal " + std::to_string(WTERMSIG(status))));
  return ok();
}

// PENDING_OPENERS: the addresses whose opener has not ended yet. An address is handed to one
// opener at a time, so pressing "Try again" while the first one hangs starts no second process and
// no second waiting thread. Never destroyed: a waiting thread may end while the program exits.
std::mutex PENDING_OPENERS_LOCK;
std::set<std::string>* const PENDING_OPENERS = new std::set<std::string>;

void opener_ended(const std::string& url) {
  std::lock_guard lock(PENDING_OPENERS_LOCK);
  PENDING_OPENERS->erase(url);
}

// Waits for the opener to end (reaping it) and reports how it did.
void wait_for_opener(pid_t pid, const std::string& url, const OpenerExit& on_exit) {
  int status = 0;
  pid_t done = -1;
  while ((done = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  opener_ended(url);
  if (!on_exit) return;
  // Reaped elsewhere: nothing can be learnt, and nothing is reported as failed.
  on_exit(done == pid ? opener_ending(status) : ok());
}

}  // namespace

Status open_with_system_opener(std::string_view url, OpenerExit on_exit) {
  std::string target(url);
  {
    std::lock_guard lock(PENDING_OPENERS_LOCK);
    if (!PENDING_OPENERS->insert(target).second)
      return fail("the browser was already asked to open this address and xdg-open has not ended yet: switch to the "
                  "browser, or close it and try again");
  }
  char* argv[] = {const_cast<char*>(OPENER), target.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The opener reads nothing from the program's standard input.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, OPENER, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    opener_ended(target);
    return fail(could_not_start(std::string(OPENER) + " could not be run: " + std::strerror(spawned)));
  }

  // The opener may stay as long as the browser it runs: it is waited for on a thread of its own.
  // Should that thread not start, the opener is left to end by itself (unreaped until the program
  // ends) and how it ends is not known; it has been started all the same.
  if (!spawn_thread("opener-wait", [pid, url = target, on_exit] { wait_for_opener(pid, url, on_exit); }))
    opener_ended(target);
  return ok();
}

}  // namespace tarn::platform
