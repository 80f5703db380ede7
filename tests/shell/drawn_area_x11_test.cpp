// A window's drawn area on a private X server: the bounding shape set from logical rectangles at a
// scale, emptied, and given back whole.
#include <gtest/gtest.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <vector>

#include "private_display.hpp"
#include "x11_shape.hpp"

namespace tarn::shell::testing {
namespace {

using platform::WindowRect;
using platform::qt::PhysicalRect;

// Edges are rounded, not sizes. At scale 1.5 a start of 1 and a size of 3 give edges 1.5 and 6,
// rounded to 1 and 6, so the width is 5. For the X limit, 30000 + 10000 is cut at 32767, which
// leaves a width of 2767.
TEST(DrawnAreaToPhysical, ScalesAndGrowsOutwardsToWholePixels) {
  const struct {
    const char* name;
    std::vector<WindowRect> logical;
    double scale;
    std::vector<PhysicalRect> physical;
  } cases[] = {
      {"scale 1", {{10, 20, 30, 40}}, 1.0, {{10, 20, 30, 40}}},
      {"scale 1.5 rounds outwards", {{1, 1, 3, 3}}, 1.5, {{1, 1, 5, 5}}},
      {"scale 2", {{-3, 4, 5, 6}}, 2.0, {{-6, 8, 10, 12}}},
      {"no usable scale counts as 1", {{7, 8, 9, 10}}, 0.0, {{7, 8, 9, 10}}},
      {"empty ones dropped", {{5, 5, 0, 4}, {1, 1, 1, 1}}, 1.0, {{1, 1, 1, 1}}},
      {"kept within what X can hold", {{30000, 0, 10000, 70000}}, 1.0, {{30000, 0, 2767, 32767}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::qt::to_physical(c.logical, c.scale), c.physical);
  }
}

// Gives each test its own server, connection and unmapped window; a shape can be set and read back
// without showing it.
class DrawnAreaOverX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display.ok()) GTEST_SKIP() << "no private X server (Xvfb)";
    ASSERT_TRUE(tarn::testing::eventually([&] {
      // A failed try leaves a connection object behind, which is released before the next one. The
      // last, working one stays in `c` for the test.
      if (c) xcb_disconnect(c);
      c = xcb_connect(display.name().c_str(), nullptr);
      return !xcb_connection_has_error(c);
    }));
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 400, 300, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_flush(c);
  }
  void TearDown() override {
    // `c` is still null when SetUp skipped the test. Disconnecting here also comes before the
    // `display` member is destroyed.
    if (c) xcb_disconnect(c);
  }

  // Tells an empty shape from no shape at all, which the list of rectangles alone does not show.
  bool bounding_shaped() {
    auto* r = xcb_shape_query_extents_reply(c, xcb_shape_query_extents(c, window), nullptr);
    const bool shaped = r && r->bounding_shaped;
    std::free(r);
    return shaped;
  }
  std::vector<PhysicalRect> bounding() {
    std::vector<PhysicalRect> out;
    auto* r = xcb_shape_get_rectangles_reply(c, xcb_shape_get_rectangles(c, window, XCB_SHAPE_SK_BOUNDING), nullptr);
    if (!r) return out;
    // The list points into the reply, so the rectangles are copied out before the reply is freed.
    const xcb_rectangle_t* list = xcb_shape_get_rectangles_rectangles(r);
    for (int i = 0; i < xcb_shape_get_rectangles_rectangles_length(r); ++i)
      out.push_back(PhysicalRect{list[i].x, list[i].y, list[i].width, list[i].height});
    std::free(r);
    return out;
  }

  tarn::testing::PrivateDisplay display;
  xcb_connection_t* c = nullptr;
  xcb_window_t window = XCB_WINDOW_NONE;
};

TEST_F(DrawnAreaOverX11, SetsEmptiesAndGivesBackTheWindowsShape) {
  ASSERT_FALSE(bounding_shaped());
  const std::vector<PhysicalRect> area = {{10, 20, 30, 40}, {100, 100, 50, 50}};
  ASSERT_TRUE(platform::qt::x11_set_bounding_shape(c, window, area));
  EXPECT_TRUE(bounding_shaped());
  EXPECT_EQ(bounding(), area);

  // An empty list and std::nullopt mean different things: the first keeps a shape that covers
  // nothing, the second removes the shape, so the whole window counts again.
  ASSERT_TRUE(platform::qt::x11_set_bounding_shape(c, window, std::vector<PhysicalRect>{}));
  EXPECT_TRUE(bounding_shaped());
  EXPECT_TRUE(bounding().empty()) << "nothing drawn";

  ASSERT_TRUE(platform::qt::x11_set_bounding_shape(c, window, std::nullopt));
  EXPECT_FALSE(bounding_shaped());

  // An id that this test never created a window with. The server's refusal must come back as an
  // error from the call itself.
  auto gone = platform::qt::x11_set_bounding_shape(c, 0x7fffff, area);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "the X server refused the window's shape (error 3)");  // BadWindow
}

}  // namespace
}  // namespace tarn::shell::testing
