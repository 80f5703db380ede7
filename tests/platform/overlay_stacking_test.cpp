#include "overlay_stacking.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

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

// The keeper's loop as the pacer drives it, on a clock of its own: wait for events at most as
// long as the pacer says, then ask it whether the held-back restack is due. Answers when the
// held-back request is made, or none within `horizon`.
std::optional<std::chrono::milliseconds> held_back_request_made(RestackPacer& pacer, RestackPacer::TimePoint start,
                                                                 std::chrono::milliseconds event_every,
                                                                 std::chrono::milliseconds horizon) {
  using std::chrono::milliseconds;
  auto now = start;
  auto next_event = start + event_every;
  while (now - start < horizon) {
    const auto wait = pacer.wait(now);
    bool timed_out = false;
    if (wait && now + *wait < next_event) {
      now += *wait;
      timed_out = true;
    } else {
      now = next_event;  // an event the keeper does not act on (a window title, say)
      next_event += event_every;
    }
    if (pacer.due(now, timed_out)) return std::chrono::duration_cast<milliseconds>(now - start);
  }
  return std::nullopt;
}

TEST(OverlayRestackPacer, AHeldBackRestackIsMadeAtTheEndOfTheIntervalWhateverEventsCome) {
  using std::chrono::milliseconds;
  const RestackPacer::TimePoint t0{std::chrono::seconds(1000)};
  struct Case {
    const char* what;
    milliseconds event_every;
  };
  const Case cases[] = {
      {"no events at all", milliseconds(100000)},
      {"a property change every 150 ms", milliseconds(150)},
      {"a title changed every frame", milliseconds(16)},
      {"a property change every millisecond", milliseconds(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RestackPacer pacer(milliseconds(100));
    EXPECT_EQ(pacer.wait(t0), std::nullopt);
    EXPECT_TRUE(pacer.request(t0));                     // the first request goes out at once
    EXPECT_FALSE(pacer.request(t0 + milliseconds(10)));  // the next one within the interval waits
    EXPECT_FALSE(pacer.due(t0 + milliseconds(10), true));
    auto made = held_back_request_made(pacer, t0 + milliseconds(10), c.event_every, std::chrono::seconds(5));
    ASSERT_TRUE(made) << "the held-back restack was put off for good";
    EXPECT_LE(*made, milliseconds(90 + 1));  // at the end of the interval, or at the first event after it
    EXPECT_EQ(pacer.wait(t0 + milliseconds(200)), std::nullopt);  // once
  }
}

TEST(OverlayRestackPacer, RequestsGoOutAtMostOnceAnInterval) {
  using std::chrono::milliseconds;
  const RestackPacer::TimePoint t0{std::chrono::seconds(1000)};
  RestackPacer pacer(milliseconds(100));
  int sent = 0;
  for (int ms = 0; ms < 1000; ++ms) sent += pacer.request(t0 + milliseconds(ms)) ? 1 : 0;
  EXPECT_EQ(sent, 10);
}

}  // namespace
}  // namespace tarn::platform::qt
