#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tarn/platform/log.hpp"

namespace tarn {
namespace {

namespace fs = std::filesystem;

// Leaves a mark when its destructor runs: a fatal end must not run static destructors while
// other threads may still be using what they would destroy.
struct MarksItsDestruction {
  fs::path mark;
  ~MarksItsDestruction() {
    if (!mark.empty()) std::ofstream(mark) << "destroyed";
  }
};
MarksItsDestruction g_static;

TEST(FatalExit, WritesItsLineAndEndsAtOnceWithItsCodeWhileWorkersRun) {
  const fs::path mark = fs::temp_directory_path() / ("tarn-fatal-" + std::to_string(::getpid()));
  fs::remove(mark);
  EXPECT_EXIT(
      {
        g_static.mark = mark;
        std::thread([] { for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(1)); }).detach();
        fatal_exit("[auth] could not start the sign-in callback thread");
      },
      ::testing::ExitedWithCode(101), "^\\[auth\\] could not start the sign-in callback thread\n$");
  EXPECT_FALSE(fs::exists(mark)) << "a static destructor ran";
  EXPECT_EXIT(fatal_exit("", 7), ::testing::ExitedWithCode(7), "^$");
  fs::remove(mark);
}

}  // namespace
}  // namespace tarn
