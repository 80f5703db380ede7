#include <gtest/gtest.h>

#include <limits>

#include "fake_backend.hpp"
#include "tarn/platform/memory_app.hpp"

namespace tarn::input {
namespace {

using testing::FakeBackend;

class Measure : public ::testing::Test {
 protected:
  void SetUp() override {
    *MOUSE_DELTA.lock() = MouseDelta{};
    *LAST_CURSOR_POINT.lock() = CursorPoint{};
    *FOREGROUND_CACHE.lock() = ForegroundCache{};
  }
  void move(std::int32_t x, std::int32_t y, bool injected = false) {
    backend_.cursor = std::array<std::int32_t, 2>{x, y};
    measure_mouse_move(backend_, injected);
  }
  std::pair<std::int32_t, std::int32_t> delta() {
    auto d = MOUSE_DELTA.lock();
    return {d->dx, d->dy};
  }
  FakeBackend backend_;
};

TEST_F(Measure, AccumulatesStepsAndSkipsJumps) {
  move(100, 100);  // reference only
  EXPECT_EQ(delta(), std::make_pair(0, 0));
  move(103, 100);
  move(403, 100);  // a warp: not counted, but the new reference
  move(401, 101);
  EXPECT_EQ(delta(), std::make_pair(1, 1));

  auto app = platform::MemoryApp::create();
  emit_mouse_delta(app.get());
  const auto events = app->events_named("mouse-delta");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["dx"], 1);
  EXPECT_EQ(events[0].payload["dy"], 1);
  EXPECT_TRUE(events[0].payload["atMs"].is_number_unsigned());
  EXPECT_EQ(events[0].payload.begin().key(), "dx");
  EXPECT_EQ(delta(), std::make_pair(0, 0));
}

TEST_F(Measure, JumpLimitIs251) {
  move(0, 0);
  move(250, -250);
  EXPECT_EQ(delta(), std::make_pair(250, -250));
  move(501, -250);
  move(501, 1);
  move(250, 1);
  EXPECT_EQ(delta(), std::make_pair(250, -250));
}

TEST_F(Measure, ZeroSumEmitsNothing) {
  move(10, 10);
  move(15, 10);
  move(10, 10);
  move(10, 10);  // a zero step is no step
  auto app = platform::MemoryApp::create();
  emit_mouse_delta(app.get());
  EXPECT_TRUE(app->events().empty());
}

TEST_F(Measure, SumsSaturate) {
  *MOUSE_DELTA.lock() = MouseDelta{std::numeric_limits<std::int32_t>::max() - 1, std::numeric_limits<std::int32_t>::min() + 1};
  move(0, 0);
  move(200, -200);
  EXPECT_EQ(delta(), std::make_pair(std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min()));
}

TEST_F(Measure, EachResetConditionDiscardsMotion) {
  struct ResetCase {
    const char* name;
    void (*apply)(FakeBackend&);
    bool injected;
  };
  const ResetCase cases[] = {
      {"injected move", [](FakeBackend&) {}, true},
      {"no foreground window", [](FakeBackend& b) { b.foreground.reset(); }, false},
      {"another program in front", [](FakeBackend& b) { b.foreground = FakeBackend::other_window; }, false},
      {"cursor query fails", [](FakeBackend& b) { b.showing.reset(); }, false},
      {"cursor showing (a menu)", [](FakeBackend& b) { b.showing = true; }, false},
      {"game without a readable image", [](FakeBackend& b) { b.foreground = 0x777; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    backend_.reset_desktop();
    move(0, 0);
    move(5, 7);
    ASSERT_EQ(delta(), std::make_pair(5, 7));
    c.apply(backend_);
    move(9, 9, c.injected);
    EXPECT_EQ(delta(), std::make_pair(0, 0));
    EXPECT_FALSE(LAST_CURSOR_POINT.lock()->valid);
    // Back to normal: the first move only sets the reference again.
    backend_.reset_desktop();
    move(20, 20);
    EXPECT_EQ(delta(), std::make_pair(0, 0));
    move(21, 22);
    EXPECT_EQ(delta(), std::make_pair(1, 2));
  }
}

TEST_F(Measure, BusyLocksAreNeverWaitedFor) {
  move(0, 0);
  move(3, 3);
  {
    auto held = MOUSE_DELTA.lock();
    std::thread([] { emit_mouse_delta(nullptr); }).join();  // busy: takes nothing
  }
  EXPECT_EQ(delta(), std::make_pair(3, 3));
  {
    auto held = LAST_CURSOR_POINT.lock();
    std::thread([this] { move(6, 6); }).join();  // busy: not measured
  }
  EXPECT_EQ(delta(), std::make_pair(3, 3));
  EXPECT_EQ(LAST_CURSOR_POINT.lock()->x, 3);
}

TEST(GameTest, ImageNames) {
  EXPECT_TRUE(is_game_image("C:\\Games\\The Isle\\TheIsle\\Binaries\\Win64\\TheIsleClient-Win64-Shipping.exe"));
  EXPECT_TRUE(is_game_image("/tmp/x/theisle-fake"));
  EXPECT_TRUE(is_game_image("THEISLE"));
  EXPECT_FALSE(is_game_image("/opt/theisle/bin/game"));  // only the file name counts
  EXPECT_FALSE(is_game_image("C:\\theisle\\The Isle.exe"));
  EXPECT_FALSE(is_game_image(""));
}

TEST(GameTest, CachedForItsLifetime) {
  *FOREGROUND_CACHE.lock() = ForegroundCache{};
  FakeBackend backend;
  const auto t0 = instant_now();
  EXPECT_TRUE(is_game_window(backend, FakeBackend::game_window, t0));
  EXPECT_TRUE(is_game_window(backend, FakeBackend::game_window, t0 + std::chrono::milliseconds(99)));
  EXPECT_EQ(backend.image_queries, 1);
  // A test time before the cached one counts as no time passed.
  EXPECT_TRUE(is_game_window(backend, FakeBackend::game_window, t0 - std::chrono::seconds(5)));
  EXPECT_EQ(backend.image_queries, 1);
  EXPECT_TRUE(is_game_window(backend, FakeBackend::game_window, t0 + std::chrono::milliseconds(100)));
  EXPECT_EQ(backend.image_queries, 2);
  // Another window is tested at once, and negative answers are cached too.
  const auto t1 = t0 + std::chrono::milliseconds(100);
  EXPECT_FALSE(is_game_window(backend, FakeBackend::other_window, t1));
  EXPECT_FALSE(is_game_window(backend, FakeBackend::other_window, t1 + std::chrono::milliseconds(50)));
  EXPECT_EQ(backend.image_queries, 3);
}

}  // namespace
}  // namespace tarn::input
