/*
 * Checks what opening and closing the HUD does to its window, to the foreground window, to the
 * heartbeat and to the events sent to pages. Each test changes the visibility through
 * `update_hud_visibility` or `toggle_hud` and then compares what the fake app and window recorded.
 * The visible flag, the remembered previous window and the heartbeat are shared state that must
 * agree once the main thread has caught up. The last tests queue main-thread work or use two
 * threads to show that changes are applied in order and each only once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "shell_fixture.hpp"

namespace tarn::shell::testing {
namespace {

using Requests = std::vector<std::string>;

class HudTest : public ShellFixture {};

TEST_F(HudTest, OpeningThenClosingAsksTheWindowAndGivesTheFocusBack) {
  auto hud = add_hud();
  // Taken before opening, to recognise the HUD's own foreground request among those for other
  // windows.
  const platform::NativeWindow hud_handle = *hud->native_handle();

  update_hud_visibility(*app, true, true);
  EXPECT_TRUE(visible());
  EXPECT_EQ(previous(), game);
  EXPECT_TRUE(heartbeat_set());
  // The order is part of the check: the window is placed first, then made focusable and open to
  // the mouse, and asked for focus last.
  EXPECT_EQ(hud->requests(), (Requests{"position:0,0", "size:1920x1080", "focusable:true",
                                       "ignore_cursor_events:false", "set_focus"}));
  EXPECT_EQ(app->foreground_requests(), std::vector<platform::NativeWindow>{hud_handle});
  EXPECT_EQ(hud_events(), std::vector<bool>{true});

  hud->clear_requests();
  update_hud_visibility(*app, false, true);
  EXPECT_FALSE(visible());
  EXPECT_EQ(previous(), std::nullopt);
  EXPECT_FALSE(heartbeat_set());
  // Closing undoes only the input side. The geometry is left alone and the window gets no hide
  // request.
  EXPECT_EQ(hud->requests(), (Requests{"ignore_cursor_events:true", "focusable:false"}));
  EXPECT_EQ(app->foreground_requests(), (std::vector<platform::NativeWindow>{hud_handle, game}));
  EXPECT_EQ(hud_events(), (std::vector<bool>{true, false}));
  ASSERT_EQ(app->events().size(), 2u);
  EXPECT_EQ(json_to_string(app->events()[0].payload), R"({"visible":true})");
}

TEST_F(HudTest, FocusIsGivenBackOnlyWhenAskedAndToAWindowThatStillExists) {
  struct Case {
    const char* name;
    bool restore_focus;
    bool foreground_at_opening;
    bool window_closed_meanwhile;
    bool expect_given_back;
  };
  // Focus goes back only if all three hold: the caller asks for it, a window was in front at
  // opening, and that window still exists at closing.
  const Case cases[] = {
      {"restore", true, true, false, true},
      {"no restore (focus lost, watchdog)", false, true, false, false},
      {"nothing was in front", true, false, false, false},
      {"the window was closed meanwhile", true, true, true, false},
  };
  auto hud = add_hud();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new window for each case, so a handle remembered from an earlier round cannot pass for
    // this one.
    platform::NativeWindow other = app->add_native_window();
    app->set_foreground(c.foreground_at_opening ? std::optional(other) : std::nullopt);
    update_hud_visibility(*app, true, true);
    EXPECT_EQ(previous(), c.foreground_at_opening ? std::optional(other) : std::nullopt);
    if (c.window_closed_meanwhile) app->remove_native_window(other);
    // The app's list of foreground requests grows over all the cases, so only its growth during
    // this closing is compared.
    const auto before = app->foreground_requests().size();
    update_hud_visibility(*app, false, c.restore_focus);
    auto after = app->foreground_requests();
    ASSERT_EQ(after.size(), before + (c.expect_given_back ? 1 : 0));
    if (c.expect_given_back) {
      EXPECT_EQ(after.back(), other);
    }
  }
}

TEST_F(HudTest, OpensOnTheMonitorUnderTheCursorElseThePrimaryElseLeavesTheGeometry) {
  struct Case {
    const char* name;
    std::optional<platform::PhysicalPoint> cursor;
    bool monitors;
    Requests geometry;
  };
  // The second monitor starts at x 1920, so a cursor at x 2000 lies on it. Without a usable cursor
  // position the primary monitor at 0,0 is taken, and without monitors no geometry request is made
  // at all.
  const Case cases[] = {
      {"second monitor", platform::PhysicalPoint{2000, 500}, true, {"position:1920,0", "size:2560x1440"}},
      {"first monitor", platform::PhysicalPoint{10, 10}, true, {"position:0,0", "size:1920x1080"}},
      {"cursor off every monitor", platform::PhysicalPoint{-50, -50}, true, {"position:0,0", "size:1920x1080"}},
      {"cursor unknown", std::nullopt, true, {"position:0,0", "size:1920x1080"}},
      {"no monitor at all", platform::PhysicalPoint{10, 10}, false, {}},
  };
  // The cases replace the app's monitors, so the fixture's own list is kept to put back for the
  // next round.
  const auto saved_monitors = app->monitors;
  auto hud = add_hud();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app->cursor = c.cursor;
    app->monitors = c.monitors ? saved_monitors : std::vector<platform::Monitor>{};
    hud->clear_requests();
    update_hud_visibility(*app, true, true);
    Requests expected = c.geometry;
    // Expected in every case, even without a monitor: missing geometry must not keep the HUD from
    // getting input.
    for (const char* r : {"focusable:true", "ignore_cursor_events:false", "set_focus"}) expected.emplace_back(r);
    EXPECT_EQ(hud->requests(), expected);
    // Closes again so that the next round is a real change; opening an open HUD would record
    // nothing.
    update_hud_visibility(*app, false, false);
  }
}

TEST_F(HudTest, AnUnchangedStateDoesNothingAtAll) {
  auto hud = add_hud();
  update_hud_visibility(*app, false, true);
  EXPECT_TRUE(hud->requests().empty());
  EXPECT_TRUE(app->events().empty());
  EXPECT_FALSE(heartbeat_set());

  update_hud_visibility(*app, true, true);
  // A copy of the value, compared at the end: asking again for a HUD that is already open must not
  // renew the heartbeat.
  auto heartbeat = *hud_heartbeat_value().lock();
  hud->clear_requests();
  const auto foreground = app->foreground_requests().size();
  update_hud_visibility(*app, true, true);
  EXPECT_TRUE(hud->requests().empty());
  EXPECT_EQ(app->foreground_requests().size(), foreground);
  EXPECT_EQ(hud_events().size(), 1u);
  EXPECT_EQ(*hud_heartbeat_value().lock(), heartbeat);
}

// All three ways of opening are tried. The record must stay hidden as well, or the state would
// claim a HUD that nobody can see.
TEST_F(HudTest, WithoutAHudWindowNothingChanges) {
  update_hud_visibility(*app, true, true);
  toggle_hud(*app);
  set_hud_visible(*app, true);
  EXPECT_FALSE(visible());
  EXPECT_FALSE(heartbeat_set());
  EXPECT_TRUE(app->events().empty());
  EXPECT_EQ(json_to_string(hud_state(*app)), R"({"visible":false})");
}

TEST_F(HudTest, FailingRequestsAndAMissingHandleDoNotStopTheOtherSteps) {
  auto hud = add_hud();
  hud->fail_requests = true;
  hud->handle_available = false;
  update_hud_visibility(*app, true, true);
  EXPECT_EQ(hud->requests(), (Requests{"position:0,0", "size:1920x1080", "focusable:true",
                                       "ignore_cursor_events:false", "set_focus"}));
  EXPECT_TRUE(app->foreground_requests().empty());  // no handle: no foreground request for the HUD
  update_hud_visibility(*app, false, true);
  // Giving focus back needs only the remembered window's handle, so it works although the HUD's
  // own handle was missing.
  EXPECT_EQ(app->foreground_requests(), std::vector<platform::NativeWindow>{game});
  EXPECT_EQ(hud_events(), (std::vector<bool>{true, false}));
}

TEST_F(HudTest, ToggleAndStateCommands) {
  add_hud();
  EXPECT_EQ(json_to_string(hud_state(*app)), R"({"visible":false})");
  toggle_hud(*app);
  EXPECT_EQ(json_to_string(hud_state(*app)), R"({"visible":true})");
  toggle_hud(*app);
  EXPECT_EQ(json_to_string(hud_state(*app)), R"({"visible":false})");
  EXPECT_EQ(hud_events(), (std::vector<bool>{true, false}));
  EXPECT_EQ(app->foreground_requests().back(), game);  // toggling closed gives the focus back
}

// A watchdog "false" that lands before the main thread got to an earlier "true" must not be
// overtaken: the main thread applies both, in the order of their compare-and-stores.
TEST_F(HudTest, TransitionsApplyOnTheMainThreadInTheOrderOfTheirStores) {
  auto hud = add_hud();
  // Holds back work meant for the main thread until `drain_main`, which separates the change of
  // the record from its effects on window and events.
  app->queue_main = true;
  update_hud_visibility(*app, true, true);
  update_hud_visibility(*app, false, false);
  EXPECT_FALSE(visible());  // the record changes at once
  EXPECT_TRUE(hud->requests().empty());
  EXPECT_TRUE(app->events().empty());

  app->drain_main();
  // Both transitions are played out although the HUD is already recorded as hidden; skipping the
  // outdated opening would lose an event and its requests.
  EXPECT_EQ(hud_events(), (std::vector<bool>{true, false}));
  EXPECT_EQ(hud->requests(), (Requests{"position:0,0", "size:1920x1080", "focusable:true",
                                       "ignore_cursor_events:false", "set_focus", "ignore_cursor_events:true",
                                       "focusable:false"}));
  EXPECT_FALSE(heartbeat_set());
}

TEST_F(HudTest, TwoThreadsTogglingGiveAlternatingEventsThatEndInTheRecord) {
  add_hud();
  constexpr int kToggles = 2000;
  // Lets both threads begin together, so that their toggles really overlap.
  std::barrier start(2);
  auto toggler = [&] {
    start.arrive_and_wait();
    for (int i = 0; i < kToggles; ++i) toggle_hud(*app);
  };
  std::thread a(toggler), b(toggler);
  a.join();
  b.join();
  auto events = hud_events();
  ASSERT_FALSE(events.empty());
  // The HUD starts hidden, so events 0, 2, 4 and so on must be openings. Two equal neighbours
  // would mean that a change was announced twice or out of order. The number of events is left
  // open.
  for (std::size_t i = 0; i < events.size(); ++i) ASSERT_EQ(events[i], i % 2 == 0) << "event " << i;
  EXPECT_EQ(events.back(), visible());
  // The heartbeat must end in step with the record too, whichever thread came last.
  EXPECT_EQ(heartbeat_set(), visible());
}

TEST_F(HudTest, TwoThreadsAskingForTheSameChangeEmitOnce) {
  add_hud();
  for (int round = 0; round < 200; ++round) {
    app->clear_events();
    // Alternates from round to round, beginning with opening in round 0, so each round asks for a
    // change that is still to be made.
    const bool target = round % 2 == 0;
    std::barrier start(2);
    auto ask = [&] {
      start.arrive_and_wait();
      update_hud_visibility(*app, target, true);
    };
    std::thread a(ask), b(ask);
    a.join();
    b.join();
    // Exactly one event: the thread that finds the change already made must stay silent.
    ASSERT_EQ(hud_events(), std::vector<bool>{target}) << "round " << round;
  }
}

}  // namespace
}  // namespace tarn::shell::testing
