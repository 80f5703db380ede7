// The real program when the platform cannot start the application: one line on the error stream and
// exit code 101, never an abort.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "program_run.hpp"

namespace {

namespace fs = std::filesystem;
using tarn::testing::Outcome;
using tarn::testing::run_program;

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
