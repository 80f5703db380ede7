#include "tarn/platform/store.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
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
      {"nested a million levels deep", "{\"keybinds\": " + nested(1000000) + "}"},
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
