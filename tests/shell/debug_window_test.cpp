/*
 * Exercises opening, closing and restoring the debug window against an in-memory app, whose
 * windows and settings store can be inspected afterwards. Opening builds the window and saves its
 * name in the list of open popups; the Destroyed event takes the name out again. The tests fire
 * window events by hand and count saves, so both the stored list and the number of writes are
 * checked.
 */
#include "tarn/shell/debug_window.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shell_fixture.hpp"
#include "tarn/shell/settings.hpp"

namespace tarn::shell::testing {
namespace {

class DebugWindowTest : public ShellFixture {
 protected:
  std::shared_ptr<platform::MemoryStore> store() { return app->memory_store(kSettingsFile); }
  // A list that was never saved reads as a null Json instead of failing.
  std::string stored_popups() { return json_to_string(store()->saved().value(kOpenPopupsKey, Json())); }
};

TEST_F(DebugWindowTest, OpeningBuildsOnceRecordsAndBringsForwardAfterwards) {
  ASSERT_TRUE(open_debug_window(*app));
  auto debug = app->memory_window(kDebugLabel);
  ASSERT_TRUE(debug);
  const auto& spec = debug->spec();
  EXPECT_EQ(spec.url, "index.html");
  EXPECT_EQ(spec.title, "Tarn Desktop Companion \xE2\x80\x94 Voice Debug");
  ASSERT_TRUE(spec.inner_size && spec.min_inner_size);
  EXPECT_EQ(spec.inner_size->width, 380);
  EXPECT_EQ(spec.inner_size->height, 700);
  EXPECT_EQ(spec.min_inner_size->width, 280);
  EXPECT_EQ(spec.min_inner_size->height, 320);
  EXPECT_TRUE(spec.resizable);
  EXPECT_TRUE(spec.decorations);
  EXPECT_FALSE(spec.transparent);
  EXPECT_FALSE(spec.always_on_top);
  EXPECT_FALSE(spec.skip_taskbar);
  EXPECT_EQ(stored_popups(), R"(["debug"])");
  EXPECT_EQ(store()->save_count(), 1);

  // Drops the requests recorded while building, so the list below holds just those of the second
  // opening.
  debug->clear_requests();
  ASSERT_TRUE(open_debug_window(*app));
  EXPECT_EQ(debug->requests(), (std::vector<std::string>{"show", "set_focus"}));
  EXPECT_EQ(store()->save_count(), 1);  // no second write
}

TEST_F(DebugWindowTest, DestroyingRemovesTheEntryAndACloseRequestAloneDoesNot) {
  ASSERT_TRUE(open_debug_window(*app));
  auto debug = app->memory_window(kDebugLabel);
  EXPECT_FALSE(debug->fire(platform::WindowEventKind::CloseRequested));  // closes normally
  EXPECT_EQ(stored_popups(), R"(["debug"])");
  debug->fire(platform::WindowEventKind::Destroyed);
  EXPECT_EQ(stored_popups(), "[]");
}

TEST_F(DebugWindowTest, ABuildErrorRejectsAndTouchesNothing) {
  // Set but not saved, so the save count stays 0 unless the failed opening or the restore writes
  // something.
  store()->set(kOpenPopupsKey, Json::array({"debug"}));
  app->fail_build_window = true;
  auto result = open_debug_window(*app);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "window could not be created");
  restore_debug_popup(app, "debug");  // ignored at start-up
  EXPECT_EQ(store()->save_count(), 0);
  EXPECT_EQ(load_open_popups(*app), std::vector<std::string>{"debug"});
}

TEST_F(DebugWindowTest, RestoreOpensOnlyDebugAndTwoRestoresLeaveOneWindow) {
  // The name must match exactly: another case or another popup's name opens nothing.
  restore_debug_popup(app, "Debug");
  restore_debug_popup(app, "map");
  EXPECT_FALSE(app->memory_window(kDebugLabel));

  // Two restore tasks that both find no window: the second build fails and is ignored.
  app->queue_main = true;
  std::atomic<int> done{0};
  auto restore = [&] {
    restore_debug_popup(app, "debug");
    ++done;
  };
  // Both restores need the queued main-thread work to run, so the loop drains it until both have
  // returned; joining first could wait forever.
  std::thread first(restore), second(restore);
  while (done < 2) {  // this thread plays the main thread
    app->drain_main();
    std::this_thread::yield();
  }
  first.join();
  second.join();
  EXPECT_TRUE(app->memory_window(kDebugLabel));
  // Two restores still leave a single entry, with no duplicate from the build that failed.
  EXPECT_EQ(load_open_popups(*app), std::vector<std::string>{"debug"});
}

}  // namespace
}  // namespace tarn::shell::testing
