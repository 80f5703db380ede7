#include "overlay_stacking.hpp"

#include <gtest/gtest.h>

namespace tarn::platform::qt {
namespace {

constexpr NativeWindow kOverlay = 0x100;
constexpr NativeWindow kGame = 0x200;
constexpr NativeWindow kOther = 0x300;
const ScreenRect kMonitor{0, 0, 1920, 1080};
const ScreenRect kSecondMonitor{1920, 0, 2560, 1440};

TEST(OverlayStacking, RectCovers) {
  struct Case {
    ScreenRect outer;
    ScreenRect inner;
    bool covers;
  } cases[] = {
      {kMonitor, kMonitor, true},
      {{-10, -10, 1940, 1100}, kMonitor, true},
      {{0, 0, 1920, 1079}, kMonitor, false},
      {{1, 0, 1920, 1080}, kMonitor, false},
      {kSecondMonitor, kMonitor, false},
      {{0, 0, 4480, 1440}, kSecondMonitor, true},  // one window across both monitors
      {kMonitor, {0, 0, 0, 0}, false},
      {{2147483000, 0, 4000000000u, 10}, {2147483000, 0, 1000, 10}, true},  // no overflow at the edges
  };
  for (const auto& c : cases)
    EXPECT_EQ(rect_covers(c.outer, c.inner), c.covers)
        << c.outer.x << "," << c.outer.y << " " << c.outer.width << "x" << c.outer.height << " over " << c.inner.x << ","
        << c.inner.y << " " << c.inner.width << "x" << c.inner.height;
}

TEST(OverlayStacking, TheOverlayIsKeptAboveTheFullScreenWindowInFront) {
  const std::optional<NativeWindow> none;
  struct Case {
    const char* what;
    std::optional<NativeWindow> current;
    bool shown;
    ForegroundView front;
    std::optional<NativeWindow> next;
  } cases[] = {
      {"a game in the full-screen state", none, false, {kGame, true, kMonitor, true}, kGame},
      {"a full-screen game on another monitor, by its state", none, false, {kGame, true, kSecondMonitor, true}, kGame},
      {"an undecorated window that fills the overlay's monitor", none, false, {kGame, false, kMonitor, true}, kGame},
      {"a window bigger than the monitor", none, false, {kGame, false, ScreenRect{-5, -5, 1930, 1090}, true}, kGame},
      {"an ordinary window", none, false, {kOther, false, ScreenRect{100, 100, 800, 600}}, none},
      {"an ordinary window after the game", kGame, true, {kOther, false, ScreenRect{100, 100, 800, 600}}, none},
      {"a maximised window that leaves the panel free", none, false, {kOther, false, ScreenRect{0, 32, 1920, 1048}}, none},
      {"a window whose size is unknown", none, false, {kOther, false, std::nullopt}, none},
      {"another full-screen window after the game", kGame, true, {kOther, true, kMonitor, true}, kOther},
      // Window managers that keep the overlay above full-screen windows by themselves: left alone.
      {"a full-screen game below the overlay", none, false, {kGame, true, kMonitor, false}, none},
      {"another full-screen window below the overlay", kGame, true, {kOther, true, kMonitor, false}, none},
      // Once kept above, the game stays the anchor while it is in front, wherever it is stacked.
      {"the game, already the anchor, raised or not", kGame, true, {kGame, true, kMonitor, false}, kGame},
      {"the game leaves the full-screen state", kGame, true, {kGame, false, ScreenRect{0, 0, 800, 600}}, none},
      // The overlay takes input, or the focus is on its way: the game keeps the overlay as its
      // transient, and so its own layer...
      {"the overlay itself, over a game", kGame, true, {kOverlay, false, kMonitor}, kGame},
      {"nothing in front for a moment, over a game", kGame, true, {std::nullopt, false, std::nullopt}, kGame},
      // ...unless the game was minimised or has gone.
      {"the overlay itself, the game minimised", kGame, false, {kOverlay, false, kMonitor}, none},
      {"nothing in front, the game minimised", kGame, false, {std::nullopt, false, std::nullopt}, none},
      {"the overlay itself, over nothing", none, false, {kOverlay, true, kMonitor}, none},
      {"nothing in front, over nothing", none, false, {std::nullopt, false, std::nullopt}, none},
  };
  for (const auto& c : cases)
    EXPECT_EQ(overlay_anchor(c.current, c.shown, kOverlay, kMonitor, c.front), c.next) << c.what;
}

TEST(OverlayStacking, WithoutItsOwnRectangleOnlyTheStateCounts) {
  EXPECT_EQ(overlay_anchor(std::nullopt, false, kOverlay, std::nullopt, {kGame, false, kMonitor, true}), std::nullopt);
  EXPECT_EQ(overlay_anchor(std::nullopt, false, kOverlay, std::nullopt, {kGame, true, kMonitor, true}), kGame);
}

}  // namespace
}  // namespace tarn::platform::qt
