// The real program (TARN_PROGRAM) started with only the given environment, its error stream
// captured in a file.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tarn::testing {

// An `exit_code` of -1 together with `signal` 0 means that the program was never started.
struct Outcome {
  int exit_code = -1;  // -1: ended by a signal
  int signal = 0;
  std::string stderr_text;
};

// A file that cannot be opened gives an empty string, not an error.
inline std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts the program; its pid, or -1.
inline pid_t start_program(const std::vector<std::string>& env, const std::filesystem::path& stderr_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Truncating removes the text of an earlier run that used the same file.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv{const_cast<char*>(TARN_PROGRAM), nullptr};
  std::vector<char*> envp;
  // These pointers refer to the caller's strings, which therefore must live until the spawn call
  // returns. The casts are needed because the call takes non-const pointers.
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  // `posix_spawn` returns an error number and may leave the pid unspecified on failure, so it is
  // set back to -1.
  if (posix_spawn(&pid, TARN_PROGRAM, &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for the program's end.
inline Outcome wait_program(pid_t pid, const std::filesystem::path& stderr_file) {
  Outcome out;
  if (pid <= 0) return out;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  // Read only after the wait, when the program has written all it will.
  out.stderr_text = read_text(stderr_file);
  return out;
}

// Blocks until the program ends. Runs sharing a directory share `stderr.txt`, so each replaces the
// text of the one before.
inline Outcome run_program(const std::vector<std::string>& env, const std::filesystem::path& dir) {
  const auto err = dir / "stderr.txt";
  return wait_program(start_program(env, err), err);
}

}  // namespace tarn::testing
