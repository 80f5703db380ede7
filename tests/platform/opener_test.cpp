#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tarn/platform/opener.hpp"

namespace tarn::platform {
namespace {

namespace fs = std::filesystem;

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

// The opener's report, taken by the test's thread.
class Report {
 public:
  OpenerExit callback() {
    return [this](Status status) {
      std::lock_guard lock(mutex_);
      ++calls_;
      status_ = std::move(status);
      changed_.notify_all();
    };
  }
  // How the opener ended; none when no report came within a generous bound.
  std::optional<Status> wait() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return calls_ > 0; });
    return status_;
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  std::optional<Status> status_;
};

TEST_F(OpenerOnPath, HowTheOpenerEndedIsReported) {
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
    Report report;
    ASSERT_TRUE(open_with_system_opener("https://127.0.0.1:8443/a?b=c&d", report.callback())) << c.body;
    auto status = report.wait();
    ASSERT_TRUE(status) << c.body << ": no report";
    EXPECT_EQ(status->has_value(), c.ok) << c.body;
    if (!c.ok && !*status) {
      EXPECT_EQ(status->error(), c.text) << c.body;
    }
    EXPECT_EQ(report.calls(), 1) << c.body;
  }
}

// The opener of a desktop without its own session runs the browser and stays until the browser
// ends: the call does not wait for it, and a failure that comes long after is still reported.
TEST_F(OpenerOnPath, ReturnsWhileTheOpenerRunsAndReportsItsEndLater) {
  opener("while [ ! -e \"$(dirname \"$0\")/release\" ]; do sleep 0.02; done; echo ended > \"$(dirname \"$0\")/ended\"; exit 4");
  Report report;
  ASSERT_TRUE(open_with_system_opener("https://127.0.0.1:8443/", report.callback()));
  EXPECT_EQ(report.calls(), 0);
  EXPECT_FALSE(fs::exists(dir_ / "ended")) << "the call waited for the opener to end";
  std::ofstream(dir_ / "release") << "go";
  auto status = report.wait();
  ASSERT_TRUE(status) << "no report";
  ASSERT_FALSE(*status);
  EXPECT_EQ(status->error(), "the browser could not be started: xdg-open exited with status 4");
  EXPECT_TRUE(fs::exists(dir_ / "ended"));
}

TEST_F(OpenerOnPath, TheAddressIsOneArgumentNeverThroughAShell) {
  opener("for a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$(dirname \"$0\")/args\"");
  const std::string url = "https://127.0.0.1:8443/x?a=1&b=$(touch pwned);c `id`";
  Report report;
  ASSERT_TRUE(open_with_system_opener(url, report.callback()));
  auto status = report.wait();
  ASSERT_TRUE(status && *status);
  EXPECT_EQ(read("args"), "[" + url + "]");
  EXPECT_FALSE(fs::exists("pwned"));
}

// The process's threads named `name`, and the running children whose command is `command`.
int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}
int children_running(const std::string& command) {
  int n = 0;
  const std::string self = std::to_string(::getpid());
  for (const auto& proc : fs::directory_iterator("/proc")) {
    std::ifstream stat(proc.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ..."
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self && state != "Z" && line.substr(open + 1, close - open - 1) == command) ++n;
  }
  return n;
}

// "Try again" on the sign-in plate while the first opener hangs: the same address is not handed
// to a second opener (no second process, no second waiting thread) until the first has ended.
TEST_F(OpenerOnPath, OneOpenerPerAddressWhileItRuns) {
  opener("echo \"$1\" >> \"$(dirname \"$0\")/started\"; while [ ! -e \"$(dirname \"$0\")/release\" ]; do sleep 0.02; done");
  // Until the openers started so far have each said so (or a generous bound passed).
  auto started = [&](std::size_t n) {
    for (int i = 0; i < 1000; ++i) {
      std::istringstream lines(read("started"));
      std::size_t seen = 0;
      for (std::string line; std::getline(lines, line);) ++seen;
      if (seen >= n) return seen;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::size_t{0};
  };
  const int threads_before = threads_named("opener-wait");
  Report first;
  ASSERT_TRUE(open_with_system_opener("https://127.0.0.1:8443/login", first.callback()));
  ASSERT_EQ(started(1), 1u);
  for (int press = 0; press < 100; ++press) {
    auto again = open_with_system_opener("https://127.0.0.1:8443/login");
    ASSERT_FALSE(again) << "press " << press;
    EXPECT_EQ(again.error(),
              "the browser was already asked to open this address and xdg-open has not ended yet: switch to the browser, "
              "or close it and try again")
        << "press " << press;
  }
  EXPECT_EQ(children_running("xdg-open"), 1);
  EXPECT_EQ(threads_named("opener-wait"), threads_before + 1);

  // Another address is opened meanwhile.
  Report other;
  ASSERT_TRUE(open_with_system_opener("https://127.0.0.1:8443/update", other.callback()));
  ASSERT_EQ(started(2), 2u);
  EXPECT_EQ(children_running("xdg-open"), 2);
  EXPECT_EQ(read("started"), "https://127.0.0.1:8443/login\nhttps://127.0.0.1:8443/update\n");

  std::ofstream(dir_ / "release") << "go";
  ASSERT_TRUE(first.wait()) << "no report";
  ASSERT_TRUE(other.wait()) << "no report";
  // Once it has ended, the address opens again.
  Report next;
  ASSERT_TRUE(open_with_system_opener("https://127.0.0.1:8443/login", next.callback()));
  auto status = next.wait();
  ASSERT_TRUE(status && *status);
}

TEST_F(OpenerOnPath, NoOpenerOnPathFailsAtOnceAndReportsNothingMore) {
  ::setenv("PATH", dir_.string().c_str(), 1);
  Report report;
  auto status = open_with_system_opener("https://127.0.0.1:8443/", report.callback());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().rfind("the browser could not be started: xdg-open could not be run", 0), 0u) << status.error();
  EXPECT_EQ(report.calls(), 0);
}

}  // namespace
}  // namespace tarn::platform
