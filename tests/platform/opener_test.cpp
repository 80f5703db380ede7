#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tarn/platform/opener.hpp"

namespace tarn::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A folder first on PATH holding a stand-in "xdg-open" with the given script body.
class OpenerOnPath : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tarn-opener-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    ::setenv("PATH", (dir_.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  void opener(const std::string& body) {
    const fs::path file = dir_ / "xdg-open";
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(file, fs::perms::owner_all);
  }
  std::string read(const std::string& name) {
    std::ifstream in(dir_ / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
  std::string saved_path_;
};

TEST_F(OpenerOnPath, ExitStatusDecides) {
  struct Case {
    const char* body;
    bool ok;
    const char* text;
  };
  const Case cases[] = {
      {"exit 0", true, ""},
      {"echo 'no browser' >&2; exit 4", false, "the browser could not be started: xdg-open exited with status 4"},
      {"kill -TERM $$", false, "the browser could not be started: xdg-open ended by signal 15"},
  };
  for (const auto& c : cases) {
    opener(c.body);
    auto status = open_with_system_opener("https://127.0.0.1:8443/a?b=c&d", milliseconds(5000));
    EXPECT_EQ(status.has_value(), c.ok) << c.body;
    if (!c.ok && !status) {
      EXPECT_EQ(status.error(), c.text) << c.body;
    }
  }
}

TEST_F(OpenerOnPath, TheAddressIsOneArgumentNeverThroughAShell) {
  opener("for a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$(dirname \"$0\")/args\"");
  const std::string url = "https://127.0.0.1:8443/x?a=1&b=$(touch pwned);c `id`";
  ASSERT_TRUE(open_with_system_opener(url, milliseconds(5000)));
  EXPECT_EQ(read("args"), "[" + url + "]");
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(OpenerOnPath, AnOpenerStillRunningAfterTheSettleTimeHasStartedTheBrowser) {
  opener("sleep 2; exit 3");
  EXPECT_TRUE(open_with_system_opener("https://127.0.0.1:8443/", milliseconds(200)));
}

TEST_F(OpenerOnPath, NoOpenerOnPath) {
  ::setenv("PATH", dir_.string().c_str(), 1);
  auto status = open_with_system_opener("https://127.0.0.1:8443/", milliseconds(2000));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().rfind("the browser could not be started: xdg-open could not be run", 0), 0u) << status.error();
}

}  // namespace
}  // namespace tarn::platform
