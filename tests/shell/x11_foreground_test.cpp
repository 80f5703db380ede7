// The window in front and activation requests, on a private X server: bare, and with a window
// manager (openbox) that follows EWMH.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "private_display.hpp"
#include "x11_foreground.hpp"

namespace tarn::platform::qt {
namespace {

using namespace std::chrono_literals;
using test::eventually;

pid_t start(std::vector<std::string> argv, const std::vector<std::string>& extra_env = {}) {
  return tarn::testing::spawn_quiet(std::move(argv), extra_env);
}


// Gives each test an X server of its own; the parameter says whether openbox runs on it. The
// fixture owns both processes and the connection, and TearDown releases whatever SetUp got as far
// as starting.
class X11ForegroundTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (std::system("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "Xvfb is not installed";
    const bool with_wm = GetParam();
    if (with_wm && std::system("command -v openbox >/dev/null") != 0) GTEST_SKIP() << "openbox is not installed";
    // Starts between 120 and 319 depending on the process id, so test processes running side by
    // side tend to begin apart: pid 4321 gives 120 + 121 = 241. Numbers whose socket already
    // exists are then passed over.
    int number = 120 + static_cast<int>(::getpid() % 200);
    while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) ++number;
    display = ":" + std::to_string(number);
    xvfb = start({"Xvfb", display, "-screen", "0", "1280x800x24", "-noreset", "-nolisten", "tcp"});
    ASSERT_GT(xvfb, 0);
    ASSERT_TRUE(eventually([&] {
      // xcb_connect returns an object even when it fails, and that too must be disconnected. The
      // pointer is cleared after a failed try so that TearDown cannot disconnect it a second time.
      connection = xcb_connect(display.c_str(), nullptr);
      if (!xcb_connection_has_error(connection)) return true;
      xcb_disconnect(connection);
      connection = nullptr;
      return false;
    }));
    root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    if (with_wm) {
      wm = start({"openbox", "--sm-disable"}, {"DISPLAY=" + display});
      ASSERT_GT(wm, 0);
      ASSERT_TRUE(eventually([&] { return wm_running(); })) << "openbox did not come up";
    }
  }

  void TearDown() override {
    if (connection) xcb_disconnect(connection);
    // The window manager goes before the server it is a client of, and each child is waited for so
    // that no zombie stays. A pid still at -1 must be skipped: kill would take it as every process
    // this user may signal.
    for (pid_t pid : {wm, xvfb})
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
  }

  // Ready once it publishes the list of the windows it manages (empty at first), which openbox
  // does at the end of its start-up; windows mapped before that are not taken.
  bool wm_running() {
    // The 1 asks only for an atom that already exists, so the query does not create the name
    // itself; 16 is the name's length.
    auto* atom = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, 16, "_NET_CLIENT_LIST"), nullptr);
    if (!atom || atom->atom == XCB_ATOM_NONE) {
      free(atom);
      return false;
    }
    auto* prop = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
    // The type tells an empty list from a missing one: a property that is not there comes back
    // with type none, an empty list still with type window.
    const bool present = prop && prop->type == XCB_ATOM_WINDOW;
    free(atom);
    free(prop);
    return present;
  }

  // The window manager lists the windows it manages in _NET_CLIENT_LIST.
  bool managed(xcb_window_t window) {
    auto* atom = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, 16, "_NET_CLIENT_LIST"), nullptr);
    if (!atom) return false;
    auto* prop = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1024), nullptr);
    bool found = false;
    if (prop) {
      auto* windows = static_cast<xcb_window_t*>(xcb_get_property_value(prop));
      // The length is in bytes and a window id takes four, so 8 bytes are two windows.
      for (int i = 0; i < xcb_get_property_value_length(prop) / 4; ++i) found = found || windows[i] == window;
    }
    free(atom);
    free(prop);
    return found;
  }

  // Only x varies, so windows at 10 and 400, each 200 wide, do not overlap. The flush sends the
  // buffered requests; a caller that needs the window still has to wait until the server knows it.
  xcb_window_t make_window(int x) {
    xcb_window_t w = xcb_generate_id(connection);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, w, root, static_cast<int16_t>(x), 10, 200, 150, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    xcb_map_window(connection, w);
    xcb_flush(connection);
    return w;
  }

  std::string display;
  pid_t xvfb = -1;
  pid_t wm = -1;
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
};

// The same expectations hold with and without a window manager; only the wait for openbox to take
// the windows differs.
TEST_P(X11ForegroundTest, ActivationMovesTheForegroundAndGoneWindowsAreRefused) {
  const xcb_window_t a = make_window(10);
  const xcb_window_t b = make_window(400);
  ASSERT_TRUE(eventually([&] { return x11_window_exists(connection, a) && x11_window_exists(connection, b); }));
  if (GetParam()) {
    // A window mapped while openbox is still settling can be passed over: map it again.
    for (int attempt = 0; attempt < 20 && !(managed(a) && managed(b)); ++attempt) {
      // Gives openbox a chance to take the windows unaided before any is mapped again; twenty
      // rounds of two such pauses make about 4 s at most.
      std::this_thread::sleep_for(100ms);
      for (xcb_window_t w : {a, b})
        if (!managed(w)) {
          // Mapping a window that is already mapped does nothing, so it is unmapped first to make
          // the request a new one.
          xcb_unmap_window(connection, w);
          xcb_map_window(connection, w);
        }
      xcb_flush(connection);
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(managed(a) && managed(b)) << "openbox did not take the windows";
  }

  EXPECT_TRUE(x11_request_activation(connection, root, a));
  // An accepted request is not yet a finished change, so the result is polled for.
  EXPECT_TRUE(eventually([&] { return x11_active_window(connection, root) == NativeWindow{a}; }));
  EXPECT_TRUE(x11_request_activation(connection, root, b));
  EXPECT_TRUE(eventually([&] { return x11_active_window(connection, root) == NativeWindow{b}; }));

  xcb_destroy_window(connection, a);
  xcb_flush(connection);
  EXPECT_TRUE(eventually([&] { return !x11_window_exists(connection, a); }));
  EXPECT_FALSE(x11_request_activation(connection, root, a));
  EXPECT_FALSE(x11_window_exists(connection, 0));
  // The window in front was b when a was destroyed, and the refused request has not changed that.
  EXPECT_EQ(x11_active_window(connection, root), NativeWindow{b});
}

// The last argument names the two runs by their parameter, so a failure shows which desktop it
// came from.
INSTANTIATE_TEST_SUITE_P(Desktops, X11ForegroundTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithOpenbox" : "WithoutWindowManager"; });

}  // namespace
}  // namespace tarn::platform::qt
