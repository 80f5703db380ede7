// Every caller of the HUD switch, from each state: the record, the heartbeat, the focus given back
// and exactly one "hud-state" per change.
#include <gtest/gtest.h>

#include <functional>

#include "shell_fixture.hpp"
#include "tarn/shell/hud_window.hpp"
#include "tarn/shell/single_instance.hpp"
#include "tarn/shell/tray.hpp"

namespace tarn::shell::testing {
namespace {

class HudCallersTest : public ShellFixture {};

TEST_F(HudCallersTest, EachCallerInEachState) {
  // One way of reaching the switch and what it should do from either state. Where both change
  // flags are false, the call must leave the HUD alone.
  struct Case {
    const char* caller;
    std::function<void(ShellFixture&, platform::MemoryApp&)> call;
    bool from_passive_opens;        // passive -> interactive?
    bool from_interactive_closes;   // interactive -> passive?
    // Also false for rows that never close the HUD, where it is not looked at.
    bool gives_focus_back;          // on closing
  };
  auto fire = [](platform::MemoryApp& app, platform::WindowEventKind kind, bool focused) {
    app.memory_window(kHudLabel)->fire(kind, focused);
  };
  // Toggling rows change both states, setting rows just one. The watchdog row passes a time 11
  // seconds ahead, so the heartbeat looks overdue without any waiting.
  const Case cases[] = {
      {"toggle_hud command", [](auto&, auto& app) { toggle_hud(app); }, true, true, true},
      {"set_hud_visible true", [](auto&, auto& app) { set_hud_visible(app, true); }, true, false, false},
      {"set_hud_visible false", [](auto&, auto& app) { set_hud_visible(app, false); }, false, true, true},
      {"tray item hud", [](auto&, auto& app) { on_tray_menu_event(app, "hud"); }, true, true, true},
      {"tray left click", [](auto&, auto& app) { app.tray()->on_left_button_up(); }, true, true, true},
      {"Open HUD in the notice",
       [](auto&, auto& app) {
         // The notice asks first, so the dialog is answered here in the user's place; the HUD
         // opens on the answer "yes".
         on_second_instance(app.clone_app_handle());
         app.answer_dialog(true);
       },
       true, false, false},
      {"Dismiss in the notice",
       [](auto&, auto& app) {
         on_second_instance(app.clone_app_handle());
         app.answer_dialog(false);
       },
       false, false, false},
      {"close requested", [&](auto&, auto& app) { fire(app, platform::WindowEventKind::CloseRequested, false); },
       false, true, true},
      {"focus gained, then lost",
       [&](auto&, auto& app) {
         // The gain comes first because a loss counts only after the HUD has held the focus.
         // Closing this way hands no focus back.
         fire(app, platform::WindowEventKind::Focused, true);
         fire(app, platform::WindowEventKind::Focused, false);
       },
       false, true, false},
      {"focus lost, not gained since opening",
       [&](auto&, auto& app) { fire(app, platform::WindowEventKind::Focused, false); }, false, false, false},
      {"focus gained", [&](auto&, auto& app) { fire(app, platform::WindowEventKind::Focused, true); }, false, false,
       false},
      {"moved", [&](auto&, auto& app) { fire(app, platform::WindowEventKind::Moved, false); }, false, false, false},
      {"watchdog", [](auto&, auto& app) { hud_watchdog_check(app, instant_now() + std::chrono::seconds(11)); },
       false, true, false},
  };

  for (const bool start_interactive : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.caller) + (start_interactive ? ", from interactive" : ", from passive"));
      // Run again by hand for each row, so that a row starts from the passive state and not from
      // where the last one ended.
      SetUp();
      ASSERT_TRUE(setup_tray(*app));
      auto built = build_hud_window(*app);
      ASSERT_TRUE(built);
      (*built)->on_window_event([this](platform::WindowEvent& e) { on_hud_window_event(*app, e); });
      // Opens the HUD before the events are cleared and the foreground requests counted, so that
      // what is checked below comes from the caller alone.
      if (start_interactive) update_hud_visibility(*app, true, true);
      app->clear_events();
      const auto foreground_before = app->foreground_requests().size();

      ::testing::internal::CaptureStderr();
      c.call(*this, *app);
      (void)::testing::internal::GetCapturedStderr();

      // For example, "set_hud_visible true" from interactive changes nothing, so the HUD stays
      // interactive and no event is due. From passive it changes, and the expected state flips to
      // interactive with one event of true.
      const bool changes = start_interactive ? c.from_interactive_closes : c.from_passive_opens;
      const bool now_interactive = changes ? !start_interactive : start_interactive;
      EXPECT_EQ(visible(), now_interactive);
      EXPECT_EQ(heartbeat_set(), now_interactive);
      EXPECT_EQ(hud_events(), changes ? std::vector<bool>{now_interactive} : std::vector<bool>{});
      // Counts events of every name, so a change may not send anything besides its one
      // "hud-state".
      EXPECT_EQ(app->events().size(), changes ? 1u : 0u);
      const auto foreground = app->foreground_requests();
      if (changes && now_interactive) {
        // Opening asks for the foreground once, for the HUD's own window, and remembers the game
        // as the window to return to.
        ASSERT_EQ(foreground.size(), foreground_before + 1);
        EXPECT_EQ(foreground.back(), *(*built)->native_handle());
        EXPECT_EQ(previous(), game);
      } else if (changes) {
        // Closing asks for the foreground at most once. With the watchdog or a lost focus there is
        // no request, yet the remembered window is still forgotten.
        EXPECT_EQ(foreground.size(), foreground_before + (c.gives_focus_back ? 1 : 0));
        if (c.gives_focus_back) {
          EXPECT_EQ(foreground.back(), game);
        }
        EXPECT_EQ(previous(), std::nullopt);
      } else {
        // A call without a change must not touch the foreground, even when the HUD is already open
        // and is asked to open.
        EXPECT_EQ(foreground.size(), foreground_before);
      }
      EXPECT_TRUE(app->memory_window(kHudLabel)) << "the HUD window is never closed";
    }
  }
}

// Focus changes reach an X11 window late: the loss from handing focus back at closing can arrive
// after the HUD opened again. Only a loss of a focus held since the latest opening turns it passive.
TEST_F(HudCallersTest, OnlyALossOfFocusHeldSinceOpeningMakesTheHudPassive) {
  auto built = build_hud_window(*app);
  ASSERT_TRUE(built);
  (*built)->on_window_event([this](platform::WindowEvent& e) { on_hud_window_event(*app, e); });
  auto hud = app->memory_window(kHudLabel);
  const platform::NativeWindow own = *(*built)->native_handle();

  // Opening, gaining the focus, closing and opening again leaves the first gain belonging to an
  // earlier opening. The loss fired next must be ignored, while the gain and loss after that close
  // the HUD.
  update_hud_visibility(*app, true, true);
  hud->fire(platform::WindowEventKind::Focused, true);
  update_hud_visibility(*app, false, true);  // focus handed back to the game
  update_hud_visibility(*app, true, true);   // opened again before the loss arrived
  hud->fire(platform::WindowEventKind::Focused, false);
  EXPECT_TRUE(visible()) << "a loss from before this opening";
  hud->fire(platform::WindowEventKind::Focused, true);
  hud->fire(platform::WindowEventKind::Focused, false);
  EXPECT_FALSE(visible());
  // Two openings and two closings. The ignored loss adds no event.
  EXPECT_EQ(hud_events(), (std::vector<bool>{true, false, true, false}));

  // Opened while it still held the focus (nothing took it when it closed): no gain will be told,
  // and the next loss counts.
  app->set_foreground(own);
  update_hud_visibility(*app, true, true);
  // Fired without a gain since this opening, yet it closes the HUD, because its own window was the
  // foreground when it opened.
  hud->fire(platform::WindowEventKind::Focused, false);
  EXPECT_FALSE(visible());
}

TEST_F(HudCallersTest, CloseRequestIsRefused) {
  auto built = build_hud_window(*app);
  ASSERT_TRUE(built);
  (*built)->on_window_event([this](platform::WindowEvent& e) { on_hud_window_event(*app, e); });
  // A true result means that the handler refused the close. It does so in the passive state as
  // well, where there is nothing to switch off.
  EXPECT_TRUE(app->memory_window(kHudLabel)->fire(platform::WindowEventKind::CloseRequested));
  update_hud_visibility(*app, true, true);
  // Refused again, but this time the request also turns the HUD passive.
  EXPECT_TRUE(app->memory_window(kHudLabel)->fire(platform::WindowEventKind::CloseRequested));
  EXPECT_FALSE(visible());
}

TEST_F(HudCallersTest, TheHudIsBuiltPassiveOverTheMonitorUnderTheCursor) {
  // The cursor's x of 2500 falls on the monitor that starts at 1920 and is 2560 wide, so it ends
  // at 4480. The position and size requested below are that monitor's.
  app->cursor = platform::PhysicalPoint{2500, 300};
  auto built = build_hud_window(*app);
  ASSERT_TRUE(built);
  auto hud = app->memory_window(kHudLabel);
  const auto& spec = hud->spec();
  EXPECT_EQ(spec.url, "index.html");
  EXPECT_EQ(spec.title, "Tarn HUD");
  ASSERT_TRUE(spec.inner_size);
  // Just the size it is created with; the later size request stretches it over the monitor.
  EXPECT_EQ(spec.inner_size->width, 1280);
  EXPECT_EQ(spec.inner_size->height, 720);
  EXPECT_TRUE(spec.transparent);
  EXPECT_FALSE(spec.decorations);
  EXPECT_TRUE(spec.always_on_top);
  EXPECT_TRUE(spec.skip_taskbar);
  EXPECT_FALSE(spec.resizable);
  EXPECT_FALSE(spec.shadow);
  EXPECT_FALSE(spec.focused);
  EXPECT_FALSE(spec.visible);
  // The order counts. The window is created hidden, then placed, sized and made to let the mouse
  // through and refuse focus, and it is shown last, so it never appears in the wrong place or
  // takes a click.
  EXPECT_EQ(hud->requests(), (std::vector<std::string>{"position:1920,0", "size:2560x1440",
                                                        "ignore_cursor_events:true", "focusable:false", "show"}));
  EXPECT_FALSE(visible());
  EXPECT_FALSE(heartbeat_set());
  // Being built passive is the starting state, not a change, so no "hud-state" is sent.
  EXPECT_TRUE(app->events().empty());
}

TEST_F(HudCallersTest, ABuildErrorIsReturnedUnchanged) {
  app->fail_build_window = true;
  auto built = build_hud_window(*app);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "window could not be created");
  // The switch must cope with a missing window: no change takes place, so no event may claim one.
  toggle_hud(*app);  // every switch finds no window
  EXPECT_TRUE(app->events().empty());
}

}  // namespace
}  // namespace tarn::shell::testing
