/*
 * Checks when the watchdog closes an interactive HUD whose heartbeat has gone stale, and that it
 * does so once. Opening the HUD through update_hud_visibility sets the process-wide heartbeat; the
 * timed cases read it back as their time zero and add ages to it, so nothing really waits.
 * hud_watchdog_check is tried at single instants, hud_watchdog as a loop with a supplied clock and
 * pause.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "shell_fixture.hpp"

namespace tarn::shell::testing {
namespace {

using namespace std::chrono_literals;

class WatchdogTest : public ShellFixture {};

TEST_F(WatchdogTest, FiresOnlyForAHeartbeatStrictlyOlderThanTenSeconds) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds age;
    bool fires;
  };
  const Case cases[] = {
      {"fresh", 0ns, false},
      {"just under", 9999ms, false},
      {"exactly 10 s", 10s, false},
      {"10 s and a nanosecond", 10s + 1ns, true},
      {"10 s and a few ms", 10s + 3ms, true},
      {"long gone", 60s, true},
  };
  add_hud();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app->clear_events();
    update_hud_visibility(*app, true, true);
    // One dereference goes through the lock, the other through the optional, which opening has
    // just filled. The lock is a temporary and is gone before the check below.
    const Instant opened = **hud_heartbeat_value().lock();
    // Counted after opening, so a request made by opening itself is not blamed on the watchdog.
    const auto foreground = app->foreground_requests().size();

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(hud_watchdog_check(*app, opened + c.age), c.fires);
    const std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(visible(), !c.fires);
    EXPECT_EQ(heartbeat_set(), !c.fires);
    EXPECT_EQ(log, c.fires ? std::string(kWatchdogLine) + "\n" : "");
    EXPECT_EQ(hud_events(), c.fires ? (std::vector<bool>{true, false}) : std::vector<bool>{true});
    EXPECT_EQ(app->foreground_requests().size(), foreground);  // the focus is never moved
    // Leaves the HUD passive for the next case; an event this adds is dropped by clear_events at
    // the top of the loop.
    update_hud_visibility(*app, false, false);
  }
}

TEST_F(WatchdogTest, APassiveHudIsNeverWatchedAndAHeartbeatCannotArmIt) {
  add_hud();
  hud_heartbeat();
  EXPECT_FALSE(heartbeat_set());
  // With no instant to measure from, even an hour later nothing is stale.
  EXPECT_FALSE(hud_watchdog_check(*app, instant_now() + 1h));
  EXPECT_TRUE(app->events().empty());
}

TEST_F(WatchdogTest, HeartbeatsMoveTheInstantForward) {
  add_hud();
  update_hud_visibility(*app, true, true);
  const Instant opened = **hud_heartbeat_value().lock();
  hud_heartbeat_at(opened + 8s);
  // 18 s after opening but exactly 10 s after the heartbeat, so still in time; one millisecond
  // more is too late.
  EXPECT_FALSE(hud_watchdog_check(*app, opened + 18s));
  EXPECT_TRUE(hud_watchdog_check(*app, opened + 18s + 1ms));
}

// The loop over a fake clock: checks every 2 s; the HUD opened at 0 with a last heartbeat at 2 s
// survives the check at 12 s (exactly 10 s old), is closed at 14 s, once, and later checks find
// nothing to do.
TEST_F(WatchdogTest, LoopClosesTheHudOnceAtTheFirstCheckPastTheTimeout) {
  add_hud();
  update_hud_visibility(*app, true, true);
  const Instant t0 = **hud_heartbeat_value().lock();
  hud_heartbeat_at(t0 + 2s);

  Instant now = t0;
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<std::pair<std::chrono::seconds, bool>> checks;
  ::testing::internal::CaptureStderr();
  hud_watchdog(
      *app, [&] { return now; },
      [&](std::chrono::milliseconds pause) {
        // The loop pauses before it checks, so the first call has no check behind it; each later
        // call records what the check at the current instant left.
        if (!pauses.empty())
          checks.emplace_back(std::chrono::duration_cast<std::chrono::seconds>(now - t0), visible());
        pauses.push_back(pause);
        now += pause;
        // The eleventh call moves the clock to 22 s and ends the loop, leaving checks at 2, 4 and
        // so on to 20 s: ten in all.
        return now - t0 <= 20s;
      });
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(pauses.front(), kWatchdogInterval);
  ASSERT_EQ(checks.size(), 10u);
  for (const auto& [at, open] : checks) EXPECT_EQ(open, at < 14s) << "check at " << at.count() << " s";
  EXPECT_EQ(log, std::string(kWatchdogLine) + "\n");
  EXPECT_EQ(hud_events(), (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace tarn::shell::testing
