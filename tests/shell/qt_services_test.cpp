// The desktop services behind the Qt application that need no display: window geometry kept in
// its file, and the single-instance guard.
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/wait.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostInfo>
#include <QSysInfo>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "as_nobody.hpp"
#include "fifo_feeder.hpp"
#include "qt_single_instance.hpp"
#include "qt_window_state.hpp"
#include "tarn/platform/store.hpp"

namespace tarn::platform::qt {
namespace {

namespace fs = std::filesystem;

// Gives each test a folder of its own, named after the process id and the test, so that test
// programs running side by side do not touch each other's files.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tarn-qt-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that died before TearDown may have left a folder of the same name. Clearing it first
    // matters to tests that count the files in it.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  // Returns the raw bytes, with no line end conversion. A file that cannot be opened gives an
  // empty text, not an error.
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir;
};

using WindowStateTest = TempDir;

TEST_F(WindowStateTest, KeepsSizeAndPositionOfAllButTheDeniedWindows) {
  const auto file = dir / ".window-state.json";
  {
    // The second argument names the windows whose geometry is never kept: the put for "hud" below
    // is accepted but leaves no entry in the file.
    WindowStateFile state(file, {"hud"});
    state.put("debug", SavedGeometry{10, 20, 380, 700});
    state.put("hud", SavedGeometry{0, 0, 1920, 1080});
    state.put("other", SavedGeometry{1, 2, 0, 5});  // no size: nothing to keep
    ASSERT_TRUE(state.save());
  }
  // Compared byte for byte: members in name order, two spaces of indent, no line end after the
  // last brace.
  EXPECT_EQ(read(file),
            "{\n  \"debug\": {\n    \"height\": 700,\n    \"width\": 380,\n    \"x\": 10,\n    \"y\": 20\n  }\n}");
  WindowStateFile reread(file, {"hud"});
  EXPECT_EQ(reread.get("debug"), (SavedGeometry{10, 20, 380, 700}));
  EXPECT_EQ(reread.get("hud"), std::nullopt);
  int files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 1);  // written through a temporary file that is gone
}

TEST_F(WindowStateTest, ABadFileOrBadEntriesAreSimplyNotThere) {
  const auto file = dir / ".window-state.json";
  // Each content must leave both windows without a geometry. The cases cover text that does not
  // parse, a top level that is no object, a width that is text, negative or absent, and an entry
  // that is an array. In the last one the entry is well formed, but its window is on the denied
  // list.
  const char* contents[] = {
      "{\"debug\": {\"x\": 1, \"y\": 2, \"width\": 300",  // truncated
      "[1,2,3]",
      R"({"debug": {"x": 1, "y": 2, "width": "300", "height": 400}})",
      R"({"debug": {"x": 1, "y": 2, "width": -3, "height": 400}})",
      R"({"debug": {"x": 1, "y": 2, "height": 400}})",
      R"({"debug": [1, 2, 300, 400]})",
      R"({"hud": {"x": 1, "y": 2, "width": 300, "height": 400}})",
  };
  for (const char* content : contents) {
    SCOPED_TRACE(content);
    ASSERT_TRUE(write_file_atomically(file, content));
    WindowStateFile state(file, {"hud"});
    EXPECT_EQ(state.get("debug"), std::nullopt);
    EXPECT_EQ(state.get("hud"), std::nullopt);
  }
  // A good entry beside a bad one survives, and the next save leaves a clean file.
  ASSERT_TRUE(write_file_atomically(
      file, R"({"debug": {"x": -5, "y": 7, "width": 300, "height": 400}, "map": {"x": true}})"));
  // Entries are judged one by one, and an x of -5 is valid although a width of -3 is not. The
  // "map" entry is dropped on reading, so the save cannot carry it back into the file.
  WindowStateFile state(file, {"hud"});
  EXPECT_EQ(state.get("debug"), (SavedGeometry{-5, 7, 300, 400}));
  ASSERT_TRUE(state.save());
  EXPECT_EQ(read(file).find("map"), std::string::npos);
}

// A geometry file that is there but that the player's user cannot read is reported and never
// written over; once the reader can read it again, what it holds is kept beside the windows moved.
TEST_F(WindowStateTest, AnUnreadableFileIsReportedAndNeverWrittenOver) {
  // The test never puts "map", so finding it after a save shows that the stored entries were read
  // and merged.
  const std::string stored = R"({"debug": {"x": 1, "y": 2, "width": 300, "height": 400}, "map": {"x": 5, "y": 6, "width": 70, "height": 80}})";
  for (const auto& c : test::unreadable_files()) {
    SCOPED_TRACE(c.what);
    test::NobodysFolder folder;
    const fs::path file = folder.path() / ".window-state.json";
    ASSERT_TRUE(test::write_unreadable(file, stored, c));

    // The body runs as another user, so its findings travel back as one text, the steps divided by
    // "|", and are checked out here.
    auto run = test::run_as_nobody([&] {
      WindowStateFile state(file, {"hud"});
      std::string report = state.get("debug") ? "restored" : "nothing restored";
      state.put("debug", SavedGeometry{10, 20, 380, 700});
      auto saved = state.save();
      report += saved ? "|saved" : "|" + saved.error();
      // The same object saves again after the chmod, so the save itself has to retry the reading.
      // The result joins both sources: "debug" has the new 10, 20, 380, 700 and "map" keeps 5, 6,
      // 70, 80 from the file.
      if (c.reader_can_fix) {
        (void)::chmod(file.c_str(), 0600);
        saved = state.save();
        report += saved ? "|saved" : "|" + saved.error();
      }
      return report;
    });
    if (!run) GTEST_SKIP() << "needs root to become another user";
    ASSERT_EQ(run->exit_code, 0);
    const std::string text = file.string() +
                             " cannot be read (Permission denied): no window geometry is restored and nothing is saved "
                             "over it until it can be read; give your own user read and write access to it (chown, chmod u+rw)";
    // Standard error holds the message just once, although the refused save hands the same text
    // back to its caller.
    EXPECT_EQ(run->err, "[window-state] " + text + "\n");
    if (c.reader_can_fix) {
      EXPECT_EQ(run->report, "nothing restored|" + text + "|saved");
      WindowStateFile reread(file, {"hud"});
      EXPECT_EQ(reread.get("debug"), (SavedGeometry{10, 20, 380, 700}));
      EXPECT_EQ(reread.get("map"), (SavedGeometry{5, 6, 70, 80}));
    } else {
      EXPECT_EQ(run->report, "nothing restored|" + text);
      EXPECT_EQ(read(file), stored);
      EXPECT_TRUE(test::kept_as_made(file, c));
    }
  }
}

TEST_F(WindowStateTest, OnlyARegularFileOfAtMostOneMebibyteIsRead) {
  const auto file = dir / ".window-state.json";
  const std::string saved = R"({"debug": {"x": 1, "y": 2, "width": 300, "height": 400}})";
  // The padding is 2 << 20 = 2,097,152 bytes, twice the limit. The text is valid JSON with a good
  // "debug" entry, so a missing geometry comes from the size and not from a parse error.
  const std::string big = R"({"debug": {"x": 1, "y": 2, "width": 300, "height": 400}, "pad": ")" +
                          std::string(2 << 20, 'x') + "\"}";
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"a 2 MiB file", [&] { std::ofstream(file) << big; }},
      {"a directory", [&] { fs::create_directories(file / "inside"); }},
  };
  for (const auto& [what, make] : cases) {
    SCOPED_TRACE(what);
    // Without this, the second case would open the first one's FIFO for writing and wait for a
    // reader, and the third could not make a folder where the big file is.
    fs::remove_all(file);
    make();
    std::optional<test::FifoFeeder> feeder;  // whoever opens the pipe for reading gets a geometry
    if (fs::is_fifo(file)) feeder.emplace(file, saved);
    // Taken before the guard against overwriting is tried: the entry must still be of the same
    // kind afterwards, neither replaced nor removed.
    const auto before = fs::symlink_status(file).type();

    ::testing::internal::CaptureStderr();
    // Only the constructor runs while standard error is captured, so reading and reporting both
    // have to happen there.
    WindowStateFile state(file, {"hud"});
    const std::string reported = ::testing::internal::GetCapturedStderr();
    feeder.reset();

    EXPECT_EQ(state.get("debug"), std::nullopt);
    EXPECT_NE(reported.find("[window-state] "), std::string::npos) << reported;
    EXPECT_NE(reported.find(file.string()), std::string::npos) << reported;
    EXPECT_EQ(std::count(reported.begin(), reported.end(), '\n'), 1) << reported;
    EXPECT_EQ(fs::symlink_status(file).type(), before);
  }
}

class InstanceGuardTest : public TempDir {
 protected:
  // Runs the event loop until `done` or a few seconds have passed.
  template <class F>
  bool spin_until(F done) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Asked once more, so a condition that came true in the last round before the limit still
    // counts.
    return done();
  }
};

TEST_F(InstanceGuardTest, ALaterCopyHandsOverAndTheFirstIsTold) {
  InstanceGuard first("gg.tarn.test", dir);
  int told = 0;
  first.on_second_instance([&] { ++told; });
  ASSERT_TRUE(first.acquire());

  for (int start = 1; start <= 3; ++start) {
    // Each later copy is destroyed at the end of its round. The next round still being refused
    // shows that its end does not release the first copy's lock.
    InstanceGuard later("gg.tarn.test", dir);
    EXPECT_FALSE(later.acquire());
    EXPECT_TRUE(spin_until([&] { return told == start; })) << "start " << start;
  }
  EXPECT_EQ(told, 3);

  // Another identifier is another program.
  InstanceGuard other("gg.tarn.other", dir);
  EXPECT_TRUE(other.acquire());
  EXPECT_NE(first.lock_path(), other.lock_path());
  // The user id in the file name keeps users who share a folder from meeting on one lock.
  EXPECT_NE(first.lock_path().filename().string().find(std::to_string(::getuid())), std::string::npos);
}

TEST_F(InstanceGuardTest, AKilledCopyNeverBlocksTheNextStart) {
  // What a killed copy leaves behind: its lock file naming a process that is gone, and its socket.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // The child has to be reaped: until then it is a zombie and its process id still exists, so the
  // lock file would not name a process that is gone.
  int status = 0;
  ::waitpid(child, &status, 0);

  // Built before the leftovers are written because it supplies their paths; nothing is locked
  // until acquire.
  InstanceGuard guard("gg.tarn.test", dir);
  {
    std::ofstream lock(guard.lock_path());
    lock << child << "\n" << QCoreApplication::applicationName().toStdString() << "\n"
         << QSysInfo::machineHostName().toStdString() << "\n";
    // An empty regular file takes the place of the dead copy's socket, so acquire finds the path
    // occupied.
    std::ofstream(guard.socket_path()) << "";
  }
  EXPECT_TRUE(guard.acquire());
  int told = 0;
  guard.on_second_instance([&] { ++told; });
  InstanceGuard later("gg.tarn.test", dir);
  EXPECT_FALSE(later.acquire());
  // Being told proves that the guard really listens after the recovery, not just that it holds the
  // lock. The callback was set after acquire here, which has to work too.
  EXPECT_TRUE(spin_until([&] { return told == 1; }));
}

TEST_F(InstanceGuardTest, TheFirstCopyLetsGoWhenItEnds) {
  {
    // Nothing releases the lock explicitly; leaving this scope runs the destructor, and that alone
    // must free it for the next copy.
    InstanceGuard first("gg.tarn.test", dir);
    ASSERT_TRUE(first.acquire());
  }
  InstanceGuard next("gg.tarn.test", dir);
  EXPECT_TRUE(next.acquire());
}

}  // namespace
}  // namespace tarn::platform::qt

int main(int argc, char** argv) {
  // Has to exist before the tests run, since they process events through it. The core application
  // needs no display.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
