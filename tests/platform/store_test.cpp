#include "tarn/platform/store.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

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
  fs::create_directories(dir_);
  std::ofstream(dir_ / "settings.json") << "{\"keybinds\": {\"toggleHud\": \"F2\"";  // truncated
  auto store = JsonFileStore::open(dir_ / "settings.json");
  EXPECT_FALSE(store->get("keybinds"));
  store->set("openPopups", Json::array({"debug"}));
  ASSERT_TRUE(store->save());
  EXPECT_EQ(read_file(dir_ / "settings.json"), "{\n  \"openPopups\": [\n    \"debug\"\n  ]\n}");
}

TEST_F(StoreTest, KeepsKeysItDoesNotKnowAndCreatesTheFolder) {
  auto path = dir_ / "nested" / "settings.json";
  ASSERT_TRUE(write_file_atomically(path, R"({"other":{"b":1,"a":2}})"));
  auto store = JsonFileStore::open(path);
  store->set("openPopups", Json::array());
  ASSERT_TRUE(store->save());
  auto reread = JsonFileStore::open(path);
  EXPECT_EQ(reread->get("other"), (Json{{"b", 1}, {"a", 2}}));
  EXPECT_EQ(reread->get("openPopups"), Json::array());
  // No temporary file is left beside it.
  int files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(path.parent_path())) ++files;
  EXPECT_EQ(files, 1);
}

TEST_F(StoreTest, UnwritableTargetIsAnErrorAndKeepsTheOldFile) {
  fs::create_directories(dir_);
  auto path = dir_ / "settings.json";
  ASSERT_TRUE(write_file_atomically(path, "{}"));
  auto store = JsonFileStore::open(path);
  store->set("x", 1);
  // A folder where the temporary file would go makes the write fail, even for root.
  fs::create_directories(dir_ / ("settings.json.tmp" + std::to_string(::getpid())) / "inner");
  EXPECT_FALSE(store->save());
  EXPECT_EQ(read_file(path), "{}");
}

}  // namespace
}  // namespace tarn::platform
