// The real program's normal end on a private X server: it ends with exit code 0, reports nothing
// (under the sanitizers: no error in the web engine's shutdown), and leaves nothing of its own in
// the runtime folder, so the single-instance lock is not left for the next start to recover.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "private_display.hpp"
#include "program_run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  return names;
}

TEST(Quit, TheProgramEndsCleanlyAndTakesItsLockAway) {
  tarn::testing::PrivateDisplay display;
  if (!display.ok()) GTEST_SKIP() << "no Xvfb";
  const fs::path dir = fs::temp_directory_path() / ("tarn-quit-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  for (const char* sub : {"home", "data", "cache", "config", "runtime", "tmp"}) {
    fs::create_directories(dir / sub);
    fs::permissions(dir / sub, fs::perms::owner_all);
  }
  std::vector<std::string> env{"HOME=" + (dir / "home").string(),
                               "XDG_DATA_HOME=" + (dir / "data").string(),
                               "XDG_CACHE_HOME=" + (dir / "cache").string(),
                               "XDG_CONFIG_HOME=" + (dir / "config").string(),
                               "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
                               "TMPDIR=" + (dir / "tmp").string(),
                               "DISPLAY=" + display.name(),
                               "QT_QPA_PLATFORM=xcb",
                               "PATH=/usr/bin:/bin",
                               // No session bus: the credential store answers nothing, and none is started.
                               "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string()};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "QTWEBENGINE_DISABLE_SANDBOX"})
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  const fs::path err = dir / "stderr.txt";

  const pid_t program = tarn::testing::start_program(env, err);
  ASSERT_GT(program, 0);
  // Running with its HUD's page: the guard holds its files, the page's storage folder exists and
  // the setup step has gone past the HUD.
  const bool started = tarn::test::eventually(
      [&] {
        return !entries(dir / "runtime").empty() && fs::exists(dir / "data" / TARN_APP_IDENTIFIER / "webview") &&
               tarn::testing::read_text(err).find("[map] asset server listening") != std::string::npos;
      },
      90s, 100ms);
  const auto held = entries(dir / "runtime");
  ::kill(program, SIGTERM);
  const auto outcome = tarn::testing::wait_program(program, err);
  const auto left = entries(dir / "runtime");
  fs::remove_all(dir);

  ASSERT_TRUE(started) << "the program did not start within 90 s:\n" << outcome.stderr_text;
  EXPECT_EQ(held.size(), 2u) << "the single-instance lock and socket";
  EXPECT_EQ(outcome.signal, 0) << outcome.stderr_text;
  EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
  EXPECT_EQ(outcome.stderr_text.find("Sanitizer"), std::string::npos) << outcome.stderr_text;
  EXPECT_TRUE(left.empty()) << "left in the runtime folder: " << ::testing::PrintToString(left);
}

}  // namespace
