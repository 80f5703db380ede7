// Following the compositing-manager selection on a private X server: the test itself takes and
// gives up `_NET_WM_CM_S0` the three ways a compositor can (it sets another owner, its window goes,
// its connection closes) and the watch reports each change once.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <mutex>
#include <string>
#include <vector>

#include "private_display.hpp"
#include "tarn/platform/x11/compositing_watch.hpp"

namespace tarn::shell::testing {
namespace {

// The mutex guards the list, so reports may be added on one thread while the test polls on
// another.
class Reports {
 public:
  void add(bool running) {
    std::lock_guard lock(mutex_);
    seen_.push_back(running);
  }
  // Returns a copy taken under the lock, so the caller can compare the whole history without
  // holding the mutex.
  std::vector<bool> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<bool> seen_;
};

// A stand-in compositor: a connection with a window that can own the selection.
struct Claimant {
  explicit Claimant(const std::string& display) : c(xcb_connect(display.c_str(), nullptr)) {
    // Leaves `selection` at none, which makes ok() false. The failed connection stays in `c`,
    // because xcb wants even those disconnected, and close() does that.
    if (xcb_connection_has_error(c)) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    // 13 is the length of the name without a terminator. The 0 before it has the server create the
    // atom if nobody has interned it yet.
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 13, "_NET_WM_CM_S0"), nullptr);
    selection = atom ? atom->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(atom);
  }
  ~Claimant() { close(); }
  Claimant(const Claimant&) = delete;
  Claimant& operator=(const Claimant&) = delete;
  bool ok() const { return c && !xcb_connection_has_error(c) && selection != XCB_ATOM_NONE; }
  // Passing XCB_WINDOW_NONE gives the selection up. Setting an owner has no reply, so the round
  // trip is what ensures the server has handled it on return.
  void own(xcb_window_t owner) {
    xcb_set_selection_owner(c, owner, selection, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // a round trip
  }
  // The server clears the ownership of a destroyed window by itself, while this connection stays
  // open.
  void destroy_window() {
    xcb_destroy_window(c, window);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }
  // Clearing `c` lets the destructor run after an explicit close without disconnecting twice.
  void close() {
    if (c) xcb_disconnect(c);
    c = nullptr;
  }
  xcb_connection_t* c;
  xcb_window_t window = XCB_WINDOW_NONE;
  xcb_atom_t selection = XCB_ATOM_NONE;
};

TEST(CompositingManagerWatch, ReportsEachComingAndGoingOfTheSelectionsOwner) {
  tarn::testing::PrivateDisplay display;
  if (!display.ok()) GTEST_SKIP() << "no private X server (Xvfb)";
  // The server may not accept connections at once, so each try opens a new one and drops it again,
  // failed or not.
  ASSERT_TRUE(tarn::testing::eventually([&] {
    xcb_connection_t* probe = xcb_connect(display.name().c_str(), nullptr);
    const bool up = !xcb_connection_has_error(probe);
    xcb_disconnect(probe);
    return up;
  }));

  // Declared before the watch and so destroyed after it: the callback holds a reference to this
  // object.
  Reports reports;
  auto watch = platform::x11::CompositingManagerWatch::start([&](bool running) { reports.add(running); }, display.name().c_str());
  ASSERT_TRUE(watch) << watch.error();
  // The first report is the state at the start, with no owner, before any change.
  ASSERT_TRUE(tarn::testing::eventually([&] { return reports.seen() == std::vector<bool>{false}; }));

  Claimant first(display.name());
  ASSERT_TRUE(first.ok());
  first.own(first.window);
  ASSERT_TRUE(tarn::testing::eventually([&] { return reports.seen() == std::vector<bool>{false, true}; }));
  first.own(XCB_WINDOW_NONE);  // given up
  ASSERT_TRUE(tarn::testing::eventually([&] { return reports.seen() == std::vector<bool>{false, true, false}; }));

  first.own(first.window);
  // Waits until the new ownership is reported, so that the loss below is a separate change.
  ASSERT_TRUE(tarn::testing::eventually([&] { return reports.seen().size() == 4; }));
  first.destroy_window();  // its window goes
  ASSERT_TRUE(tarn::testing::eventually([&] { return reports.seen() == std::vector<bool>{false, true, false, true, false}; }));

  Claimant second(display.name());
  ASSERT_TRUE(second.ok());
  second.own(second.window);
  ASSERT_TRUE(tarn::testing::eventually([&] { return reports.seen().size() == 6; }));
  second.close();  // its connection ends
  ASSERT_TRUE(tarn::testing::eventually([&] { return reports.seen().size() == 7; }));
  // Comparing the full list also shows that no change was reported twice: one starting state, then
  // three pairs of true and false.
  EXPECT_EQ(reports.seen(), (std::vector<bool>{false, true, false, true, false, true, false}));
}

TEST(CompositingManagerWatch, RefusesADisplayItCannotReach) {
  auto watch = platform::x11::CompositingManagerWatch::start([](bool) {}, ":9999");
  ASSERT_FALSE(watch);
  EXPECT_EQ(watch.error(), "could not connect to the X server");
}

}  // namespace
}  // namespace tarn::shell::testing
