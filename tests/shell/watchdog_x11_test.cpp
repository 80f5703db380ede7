// The watchdog against a stalled main thread, with a real window on a private X server: its
// decision alone empties the window's input shape, clears the heartbeat and is written once.
#include <gtest/gtest.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "private_display.hpp"
#include "shell_fixture.hpp"
#include "tarn/platform/x11/click_through.hpp"

namespace tarn::shell::testing {
namespace {

using namespace std::chrono_literals;

// The rectangles of a window's input shape.
int input_rectangles(xcb_connection_t* c, xcb_window_t window) {
  auto* reply = xcb_shape_get_rectangles_reply(c, xcb_shape_get_rectangles(c, window, XCB_SHAPE_SK_INPUT), nullptr);
  if (!reply) return -1;
  const int count = xcb_shape_get_rectangles_rectangles_length(reply);
  std::free(reply);
  return count;
}

class WatchdogOverX11 : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    if (!display.ok()) GTEST_SKIP() << "no private X server (Xvfb)";
    ASSERT_TRUE(tarn::testing::eventually([&] {
      if (connection) xcb_disconnect(connection);
      connection = xcb_connect(display.name().c_str(), nullptr);
      return !xcb_connection_has_error(connection);
    }));
    auto version = xcb_xfixes_query_version_reply(connection, xcb_xfixes_query_version(connection, 2, 0), nullptr);
    ASSERT_NE(version, nullptr);
    std::free(version);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    window = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 400, 300, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    xcb_map_window(connection, window);
    xcb_flush(connection);
  }
  void TearDown() override {
    if (connection) xcb_disconnect(connection);
  }

  tarn::testing::PrivateDisplay display;
  xcb_connection_t* connection = nullptr;
  xcb_window_t window = 0;
};

TEST_F(WatchdogOverX11, ItsDecisionMakesTheHudClickThroughOnceWhileTheMainThreadIsStalled) {
  auto hud = add_hud();
  hud->set_native_handle(window);
  update_hud_visibility(*app, true, true);  // opened while the main thread still ran
  ASSERT_TRUE(heartbeat_set());
  ASSERT_EQ(input_rectangles(connection, window), 1);

  app->queue_main = true;  // from here on the main thread runs nothing
  const Instant opened = **hud_heartbeat_value().lock();
  Instant now = opened;
  int checks = 0;
  std::vector<std::string> failures;
  ::testing::internal::CaptureStderr();
  hud_watchdog(
      *app, [&] { return now; },
      [&](std::chrono::milliseconds pause) {
        now += pause;
        return ++checks <= 10;  // 20 s of checks, the last eight past the timeout
      },
      [&](platform::NativeWindow handle) {
        if (auto done = platform::x11::make_window_click_through(handle, display.name().c_str()); !done)
          failures.push_back(done.error());
      });
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(input_rectangles(connection, window), 0) << "the window still takes the pointer";
  EXPECT_FALSE(heartbeat_set());
  EXPECT_FALSE(visible());
  EXPECT_EQ(log, std::string(kWatchdogLine) + "\n") << "the line is written once";

  // The main thread, once it runs again, finishes the change: one "hud-state" false.
  app->queue_main = false;
  app->drain_main();
  EXPECT_EQ(hud_events(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(heartbeat_set());
}

TEST_F(WatchdogOverX11, AWindowThatIsGoneIsAnErrorNotACrash) {
  EXPECT_FALSE(platform::x11::make_window_click_through(0x7fffff, display.name().c_str()));
  EXPECT_FALSE(platform::x11::make_window_click_through(0, display.name().c_str()));
  EXPECT_TRUE(platform::x11::make_window_click_through(window, display.name().c_str()));
}

}  // namespace
}  // namespace tarn::shell::testing
