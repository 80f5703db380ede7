// The real program when the platform cannot start the application: one line on the error stream and
// exit code 101, never an abort.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int exit_code = -1;  // -1: ended by a signal
  int signal = 0;
  std::string stderr_text;
};

// Runs the program with only `env`, its error stream captured in a file.
Outcome run_program(const std::vector<std::string>& env, const fs::path& dir) {
  const fs::path err = dir / "stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv{const_cast<char*>(TARN_PROGRAM), nullptr};
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  Outcome out;
  if (posix_spawn(&pid, TARN_PROGRAM, &actions, nullptr, argv.data(), envp.data()) != 0) return out;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  std::ifstream in(err, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  out.stderr_text = text.str();
  return out;
}

TEST(Startup, APlatformThatCannotStartEndsWithCode101AndOneLine) {
  const fs::path dir = fs::temp_directory_path() / ("tarn-startup-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "runtime");
  fs::permissions(dir / "runtime", fs::perms::owner_all);
  // No display at all: the windowing system cannot be reached.
  const Outcome outcome = run_program({"HOME=" + dir.string(), "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
                                       "QT_QPA_PLATFORM=xcb", "PATH=/usr/bin:/bin"},
                                      dir);
  fs::remove_all(dir);

  EXPECT_EQ(outcome.signal, 0) << "ended by a signal";
  EXPECT_EQ(outcome.exit_code, 101);
  ASSERT_FALSE(outcome.stderr_text.empty());
  EXPECT_EQ(outcome.stderr_text.find('\n'), outcome.stderr_text.size() - 1) << "one line: " << outcome.stderr_text;
  EXPECT_TRUE(outcome.stderr_text.starts_with("running the application failed: ")) << outcome.stderr_text;
}

}  // namespace
