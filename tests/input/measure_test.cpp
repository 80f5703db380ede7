#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "fake_backend.hpp"
#include "tarn/platform/memory_app.hpp"

namespace tarn::input {
namespace {

using testing::FakeBackend;

class Measure : public ::testing::Test {
 protected:
  void SetUp() override {
    *MOUSE_DELTA.lock() = MouseDelta{};
    *MOTION_REMAINDER.lock() = MotionRemainder{};
    *FOREGROUND_CACHE.lock() = ForegroundCache{};
  }
  void move(double dx, double dy, bool injected = false) { measure_mouse_move(backend_, injected, dx, dy); }
  std::pair<std::int32_t, std::int32_t> delta() {
    auto d = MOUSE_DELTA.lock();
    return {d->dx, d->dy};
  }
  FakeBackend backend_;
};

// Each move is counted by its own step, the first one too; a step of 251 pixels or more on either
// axis is not.
TEST_F(Measure, AccumulatesStepsAndSkipsJumps) {
  move(3, 0);
  move(300, 0);
  move(-2, 1);
  EXPECT_EQ(delta(), std::make_pair(1, 1));

  auto app = platform::MemoryApp::create();
  EXPECT_TRUE(emit_mouse_delta(app.get()));
  const auto events = app->events_named("mouse-delta");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["dx"], 1);
  EXPECT_EQ(events[0].payload["dy"], 1);
  EXPECT_TRUE(events[0].payload["atMs"].is_number_unsigned());
  EXPECT_EQ(events[0].payload.begin().key(), "dx");
  EXPECT_EQ(delta(), std::make_pair(0, 0));
  EXPECT_FALSE(emit_mouse_delta(app.get()));  // nothing left: no motion
}

TEST_F(Measure, JumpLimitIs251) {
  move(250, -250);
  EXPECT_EQ(delta(), std::make_pair(250, -250));
  move(251, 0);
  move(0, -251);
  move(-251, 1);  // one axis too far: the whole step is not counted
  EXPECT_EQ(delta(), std::make_pair(250, -250));
}

// Accelerated steps come in fractions of a pixel: they add up, and a reset forgets the fraction.
TEST_F(Measure, FractionsAddUpUntilAReset) {
  for (int i = 0; i < 5; ++i) move(0.4, -0.3);
  EXPECT_EQ(delta(), std::make_pair(2, -1));
  move(0.2, -0.5);  // 2.2 and -2.0 in all
  EXPECT_EQ(delta(), std::make_pair(2, -2));
  backend_.showing = true;
  move(0.5, 0.5);
  backend_.showing = false;
  move(0.9, 0.9);  // the 0.2 before the reset is gone
  EXPECT_EQ(delta(), std::make_pair(0, 0));
}

TEST_F(Measure, ZeroSumEmitsNothing) {
  move(5, 0);
  move(-5, 0);
  move(0, 0);  // a zero step is no step
  auto app = platform::MemoryApp::create();
  EXPECT_FALSE(emit_mouse_delta(app.get()));
  EXPECT_TRUE(app->events().empty());
}

TEST_F(Measure, SumsSaturate) {
  *MOUSE_DELTA.lock() = MouseDelta{std::numeric_limits<std::int32_t>::max() - 1, std::numeric_limits<std::int32_t>::min() + 1};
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
      {"a window whose program has no name", [](FakeBackend& b) { b.foreground = 0x777; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    backend_.reset_desktop();
    move(5, 7);
    ASSERT_EQ(delta(), std::make_pair(5, 7));
    c.apply(backend_);
    move(9, 9, c.injected);
    EXPECT_EQ(delta(), std::make_pair(0, 0));
    // Back to normal: counted again from the next move.
    backend_.reset_desktop();
    *FOREGROUND_CACHE.lock() = ForegroundCache{};
    move(1, 2);
    EXPECT_EQ(delta(), std::make_pair(1, 2));
  }
}

TEST_F(Measure, BusyLocksAreNeverWaitedFor) {
  move(3, 3);
  {
    auto held = MOUSE_DELTA.lock();
    std::thread([] { EXPECT_TRUE(emit_mouse_delta(nullptr)); }).join();  // busy: takes nothing, motion may wait
  }
  EXPECT_EQ(delta(), std::make_pair(3, 3));
  {
    auto held = MOTION_REMAINDER.lock();
    std::thread([this] { move(6, 6); }).join();  // busy: not measured
  }
  EXPECT_EQ(delta(), std::make_pair(3, 3));
}

TEST(GameTest, ImageNames) {
  EXPECT_TRUE(is_game_image("C:\\Games\\The Isle\\TheIsle\\Binaries\\Win64\\TheIsleClient-Win64-Shipping.exe"));
  EXPECT_TRUE(is_game_image("/tmp/x/theisle-fake"));
  EXPECT_TRUE(is_game_image("THEISLE"));
  EXPECT_TRUE(is_game_image("theisleclient-win64-shipping.exe"));  // a window class under Wine
  EXPECT_FALSE(is_game_image("/opt/theisle/bin/game"));  // only the file name counts
  EXPECT_FALSE(is_game_image("C:\\theisle\\The Isle.exe"));
  EXPECT_FALSE(is_game_image(""));
}

// Under Wine or Proton the process image is the loader: the Windows executable in the command
// line, or the window's class, names the game.
TEST(GameTest, AnyNameOfTheProgramCounts) {
  struct Case {
    std::vector<std::string> names;
    bool is_game;
  };
  const Case cases[] = {
      {{"/usr/lib/wine/wine64-preloader", "C:\\Games\\TheIsle\\TheIsleClient-Win64-Shipping.exe"}, true},
      {{"/usr/lib/wine/wine64-preloader", "Z:/games/TheIsleClient-Win64-Shipping.exe", "steam_app_376210"}, true},
      {{"/usr/lib/wine/wine64-preloader", "C:\\windows\\system32\\explorer.exe", "theisleclient-win64-shipping.exe",
        "steam_app_376210"},
       true},
      {{"/home/p/.steam/TheIsle/TheIsleClient.sh"}, true},
      {{"/usr/lib/wine/wine64-preloader", "C:\\windows\\notepad.exe", "notepad.exe", "Notepad.exe"}, false},
      {{"/usr/lib/wine/wine64-preloader", "C:\\TheIsle\\launcher.exe"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.names));
    *FOREGROUND_CACHE.lock() = ForegroundCache{};
    FakeBackend backend;
    backend.game_names = c.names;
    EXPECT_EQ(is_game_window(backend, FakeBackend::game_window, instant_now()), c.is_game);
  }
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
