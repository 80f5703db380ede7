#include "tarn/platform/store.hpp"

#include <gtest/gtest.h>

#include "as_nobody.hpp"
#include "fifo_feeder.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace tarn::platform {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tarn-store-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                        "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(StoreTest, CorruptFileStartsEmptyAndIsReplacedOnSave) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::pair<const char*, std::string> corrupt[] = {
      {"truncated", "{\"keybinds\": {\"toggleHud\": \"F2\""},
      // Well-formed, but nested deeper than the reader takes: read as corrupt, not as a crash at
      // every start.
      {"nested one level too deep", "{\"keybinds\": {\"toggleHud\": \"F2\"}, \"x\": " + nested(64) + "}"},
      // Half a million levels: deep, yet small enough (1,000,014 bytes) that the reader sees it.
      {"nested half a million levels deep", "{\"keybinds\": " + nested(500000) + "}"},
  };
  for (const auto& [what, text] : corrupt) {
    SCOPED_TRACE(what);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "settings.json") << text;
    auto store = JsonFileStore::open(dir_ / "settings.json");
    EXPECT_FALSE(store->get("keybinds"));
    store->set("openPopups", Json::array({"debug"}));
    ASSERT_TRUE(store->save());
    EXPECT_EQ(read_file(dir_ / "settings.json"), "{\n  \"openPopups\": [\n    \"debug\"\n  ]\n}");
  }
  // At the limit the file reads.
  std::ofstream(dir_ / "settings.json") << "{\"x\": " + nested(63) + "}";
  EXPECT_TRUE(JsonFileStore::open(dir_ / "settings.json")->get("x"));
}

TEST_F(StoreTest, KeepsKeysItDoesNotKnowAndCreatesTheFolder) {
  auto path = dir_ / "nested" / "settings.json";
  ASSERT_TRUE(write_file_atomically(path, R"({"other":{"b":1,"a":2}})"));
  auto store = JsonFileStore::open(path);
  store->set("openPopups", Json::array());
  ASSERT_TRUE(store->save());
  auto reread = JsonFileStore::open(path);
  // Objects below the top level come back with their members in ascending order of their names.
  EXPECT_EQ(reread->get("other")->dump(), R"({"a":2,"b":1})");
  EXPECT_EQ(reread->get("openPopups"), Json::array());
  // No temporary file is left beside it.
  int files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(path.parent_path())) ++files;
  EXPECT_EQ(files, 1);
}

TEST_F(StoreTest, AFailedWriteIsAnErrorAndLeavesNothingBehind) {
  fs::create_directories(dir_ / "settings.json" / "occupied");  // a folder where the file should go
  auto store = JsonFileStore::open(dir_ / "settings.json");
  store->set("x", 1);
  EXPECT_FALSE(store->save());
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1) << "the temporary file is removed";
}

TEST_F(StoreTest, TemporaryFilesOfInterruptedSavesAreRemovedAtStart) {
  fs::create_directories(dir_);
  auto touch = [&](const std::string& name) { std::ofstream(dir_ / name) << "partial"; };
  // What saves killed before their rename left behind (the process is gone).
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  const std::string dead = std::to_string(gone);
  const std::vector<std::string> stale = {"settings.json.tmp" + dead + ".0", "settings.json.tmp" + dead + ".17",
                                          "settings.json.tmp" + std::to_string(::getpid()) + ".3"};
  for (const auto& name : stale) touch(name);
  // Anything else stays: other names, other files' temporaries, a running writer's file, a folder.
  const std::vector<std::string> kept = {"settings.json.tmp",
                                         "settings.json.tmp" + dead,
                                         "settings.json.tmp" + dead + ".",
                                         "settings.json.tmp" + dead + ".1x",
                                         "settings.json.tmpx.1",
                                         "settings.json.tmp.1",
                                         "xsettings.json.tmp" + dead + ".0",
                                         "settings.jsonXtmp" + dead + ".0",
                                         "window-state.json.tmp" + dead + ".0",
                                         "settings.json.tmp1.0",  // process 1 always runs
                                         "notes.txt"};
  for (const auto& name : kept) touch(name);
  {
    std::ofstream(dir_ / "settings.json") << R"({"kept":true})";
  }
  fs::create_directories(dir_ / ("settings.json.tmp" + dead + ".9"));

  auto store = JsonFileStore::open(dir_ / "settings.json");
  EXPECT_EQ(store->get("kept"), Json(true));
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
  EXPECT_TRUE(fs::is_directory(dir_ / ("settings.json.tmp" + dead + ".9")));
  EXPECT_TRUE(fs::exists(dir_ / "settings.json"));
}

TEST_F(StoreTest, OnlyARegularFileOfAtMostOneMebibyteIsRead) {
  const std::string stored = R"({"keybinds": {"toggleHud": "F2"}})";
  // A valid object of exactly `size` bytes.
  auto object_of_size = [](std::size_t size) {
    const std::string head = R"({"keybinds": {"toggleHud": "F2"}, "pad": ")";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    bool read;
  };
  const Case cases[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
      {"a link to a FIFO",
       [](const fs::path& p) {
         ASSERT_EQ(::mkfifo((p.parent_path() / "pipe").c_str(), 0600), 0);
         fs::create_symlink("pipe", p);
       },
       false},
      {"a 2 MiB file", [&](const fs::path& p) { std::ofstream(p) << object_of_size(2 << 20); }, false},
      {"one byte over 1 MiB", [&](const fs::path& p) { std::ofstream(p) << object_of_size((1 << 20) + 1); }, false},
      {"a directory", [](const fs::path& p) { fs::create_directories(p / "inside"); }, false},
      {"a link to a device", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }, false},
      {"exactly 1 MiB", [&](const fs::path& p) { std::ofstream(p) << object_of_size(1 << 20); }, true},
      {"a link to a regular file",
       [&](const fs::path& p) {
         std::ofstream(p.parent_path() / "elsewhere.json") << stored;
         fs::create_symlink("elsewhere.json", p);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const auto path = dir_ / "settings.json";
    c.make(path);
    // Whoever opens the pipe for reading gets a stored value.
    std::optional<test::FifoFeeder> feeder;
    if (fs::is_fifo(path)) feeder.emplace(path, stored);
    const auto before = fs::symlink_status(path).type();

    ::testing::internal::CaptureStderr();
    auto store = JsonFileStore::open(path);
    const std::string reported = ::testing::internal::GetCapturedStderr();
    feeder.reset();

    EXPECT_EQ(store->get("keybinds").has_value(), c.read);
    if (c.read) {
      EXPECT_EQ(reported, "");
    } else {
      // One line that names the file; the file itself is left as it was.
      EXPECT_NE(reported.find("[settings] "), std::string::npos) << reported;
      EXPECT_NE(reported.find(path.string()), std::string::npos) << reported;
      EXPECT_EQ(std::count(reported.begin(), reported.end(), '\n'), 1) << reported;
      EXPECT_EQ(fs::symlink_status(path).type(), before);
    }
  }
}

// A settings file that is there but that the player's user cannot read (made mode 000, or left
// owned by root by a start with sudo) holds the player's keybinds: it is reported, never written
// over while it stays unreadable, and kept beside what was set meanwhile once it can be read.
TEST(UnreadableSettings, AreReportedAndNeverWrittenOver) {
  const std::string stored = R"({"keybinds": {"toggleHud": "F2"}, "other": 1})";
  for (const auto& c : test::unreadable_files()) {
    SCOPED_TRACE(c.what);
    test::NobodysFolder dir;
    const fs::path path = dir.path() / "settings.json";
    ASSERT_TRUE(test::write_unreadable(path, stored, c));

    auto run = test::run_as_nobody([&] {
      auto store = JsonFileStore::open(path);
      std::string report = store->get("keybinds") ? "read" : "nothing read";
      store->set("keybinds", Json{{"toggleHud", "F5"}});
      auto saved = store->save();
      report += saved ? "|saved" : "|" + saved.error();
      if (c.reader_can_fix) {
        (void)::chmod(path.c_str(), 0600);
        saved = store->save();
        report += saved ? "|saved" : "|" + saved.error();
      }
      return report;
    });
    if (!run) GTEST_SKIP() << "needs root to become another user";
    ASSERT_EQ(run->exit_code, 0);
    const std::string text = path.string() +
                             " cannot be read (Permission denied): the defaults are used and nothing is saved over it "
                             "until it can be read; give your own user read and write access to it (chown, chmod u+rw)";
    EXPECT_EQ(run->err, "[settings] " + text + "\n");
    if (c.reader_can_fix) {
      EXPECT_EQ(run->report, "nothing read|" + text + "|saved");
      // What the file held is kept beside the value set while it could not be read.
      auto now = json_from_slice<Json>(read_file(path));
      ASSERT_TRUE(now);
      EXPECT_EQ(*now, (Json{{"keybinds", {{"toggleHud", "F5"}}}, {"other", 1}}));
    } else {
      EXPECT_EQ(run->report, "nothing read|" + text);
      EXPECT_EQ(read_file(path), stored);
      EXPECT_TRUE(test::kept_as_made(path, c));
      int files = 0;
      for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++files;
      EXPECT_EQ(files, 1) << "nothing written beside it";
    }
  }
}

// The counter in the name of the next temporary file that write_file_atomically makes for a file
// in `dir`: watched as a save of another file there creates its own.
unsigned next_temporary_number(const fs::path& dir) {
  int watch = ::inotify_init1(IN_CLOEXEC);
  EXPECT_GE(watch, 0);
  EXPECT_GE(::inotify_add_watch(watch, dir.c_str(), IN_CREATE), 0);
  EXPECT_TRUE(write_file_atomically(dir / "probe", "{}"));
  alignas(inotify_event) char buffer[4096];
  ssize_t n = ::read(watch, buffer, sizeof buffer);  // the event is queued by now
  ::close(watch);
  for (ssize_t at = 0; at < n;) {
    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
    const std::string name = event->len ? event->name : "";
    const std::string prefix = "probe.tmp" + std::to_string(::getpid()) + ".";
    if (name.starts_with(prefix)) return static_cast<unsigned>(std::stoul(name.substr(prefix.size()))) + 1;
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
  }
  ADD_FAILURE() << "no temporary file seen";
  return 0;
}

TEST_F(StoreTest, ASaveNeverWritesThroughALinkAtItsTemporaryName) {
  fs::create_directories(dir_);
  const auto path = dir_ / "settings.json";
  std::ofstream(dir_ / "victim") << "untouched";
  auto store = JsonFileStore::open(path);
  store->set("openPopups", Json::array({"debug"}));
  // Links where the next two temporary files would be made: one to a file, one to nowhere.
  const unsigned next = next_temporary_number(dir_);
  const std::string stem = "settings.json.tmp" + std::to_string(::getpid()) + ".";
  fs::create_symlink(dir_ / "victim", dir_ / (stem + std::to_string(next)));
  fs::create_symlink(dir_ / "created-through-link", dir_ / (stem + std::to_string(next + 1)));

  ASSERT_TRUE(store->save());
  EXPECT_EQ(read_file(dir_ / "victim"), "untouched");
  EXPECT_FALSE(fs::exists(dir_ / "created-through-link"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
  EXPECT_EQ(read_file(path), "{\n  \"openPopups\": [\n    \"debug\"\n  ]\n}");
  // The names that were taken are skipped, not removed.
  EXPECT_TRUE(fs::is_symlink(dir_ / (stem + std::to_string(next))));
  EXPECT_TRUE(fs::is_symlink(dir_ / (stem + std::to_string(next + 1))));
}

TEST_F(StoreTest, SavesFromSeveralThreadsNeverTearTheFile) {
  auto path = dir_ / "settings.json";
  auto store = JsonFileStore::open(path);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        store->set("writer" + std::to_string(t), i);
        EXPECT_TRUE(store->save());
      }
    });
  for (auto& w : writers) w.join();
  auto reread = JsonFileStore::open(path);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(reread->get("writer" + std::to_string(t)), Json(49));
}

}  // namespace
}  // namespace tarn::platform
