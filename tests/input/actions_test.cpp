/*
 * Checks how input actions turn into application events. The rules are driven first by action name
 * and press state, then through the shortcut map that apply_keybinds fills, and last with a push
 * hotkey still down while that map is rebuilt. The outcome is read from the events the in-memory
 * application has recorded. Keybinds have to be applied before a shortcut is reported, because a
 * shortcut outside the map emits nothing.
 */
#include <gtest/gtest.h>

#include "tarn/input/actions.hpp"
#include "tarn/input/keybinds.hpp"
#include "tarn/platform/memory_app.hpp"
#include "tarn/shell/app_state.hpp"

namespace tarn::input {
namespace {

using platform::KeyCode;
using platform::Shortcut;
using platform::ShortcutState;

class ActionRules : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = platform::MemoryApp::create();
    app_->manage_app_state(std::make_shared<shell::AppState>());
    platform::WindowSpec hud;
    hud.label = "hud";
    ASSERT_TRUE(app_->build_window(hud).has_value());
    // Held hotkeys are not tied to one application object, so a push left down by an earlier test
    // is drained here. Otherwise the next apply_keybinds could emit a release that the test does
    // not expect.
    take_held_hotkey_actions();
  }
  std::vector<std::string> emitted() {
    std::vector<std::string> out;
    // Joining name and payload lets one vector comparison check the whole event sequence, order
    // included.
    for (const auto& e : app_->events()) out.push_back(e.name + " " + e.payload.dump());
    return out;
  }
  std::shared_ptr<platform::MemoryApp> app_;
};

TEST_F(ActionRules, Table) {
  struct RuleCase {
    const char* action;
    bool pressed;
    std::vector<std::string> events;
  };
  const RuleCase cases[] = {
      {"pushToTalk", true, {R"(voice-action {"action":"pushToTalk","pressed":true})"}},
      {"pushToTalk", false, {R"(voice-action {"action":"pushToTalk","pressed":false})"}},
      {"pushToMute", true, {R"(voice-action {"action":"pushToMute","pressed":true})"}},
      {"pushToMute", false, {R"(voice-action {"action":"pushToMute","pressed":false})"}},
      {"toggleMic", true, {R"(voice-action {"action":"toggleMic","pressed":true})"}},
      {"toggleMic", false, {}},
      {"toggleDeafen", true, {R"(voice-action {"action":"toggleDeafen","pressed":true})"}},
      {"toggleDeafen", false, {}},
      {"toggleHud", true, {R"(hud-state {"visible":true})"}},
      {"toggleHud", false, {}},
      {"togglehud", true, {}},  // names are compared exactly
      {"unknown", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + (c.pressed ? " pressed" : " released"));
    // Starting hidden makes a toggleHud press yield visible true whatever ran before. The guard is
    // a temporary that unlocks at the end of this statement, so the record is free again when the
    // rules run.
    shell::app_state(*app_).hud_record.lock()->visible = false;
    app_->clear_events();
    apply_action_rules(*app_, c.action, c.pressed);
    EXPECT_EQ(emitted(), c.events);
  }
}

TEST_F(ActionRules, EachHudTogglePressFlipsOnce) {
  apply_action_rules(*app_, kToggleHud, true);
  // The release must not flip the HUD back: three calls give two events, shown and then hidden.
  apply_action_rules(*app_, kToggleHud, false);
  apply_action_rules(*app_, kToggleHud, true);
  EXPECT_EQ(emitted(), (std::vector<std::string>{R"(hud-state {"visible":true})", R"(hud-state {"visible":false})"}));
}

TEST_F(ActionRules, GlobalShortcutsGoThroughTheMap) {
  apply_keybinds(*app_, shell::Keybinds{"Ctrl+KeyT", "", "F2", "", "F1", true});
  auto& shortcuts = app_->memory_shortcuts();
  // The handler is stored in shortcuts reached through the application, so it captures a raw
  // pointer; a shared_ptr could keep the application alive through itself.
  shortcuts.set_handler([app = app_.get()](const Shortcut& s, ShortcutState st) { on_global_shortcut(*app, s, st); });
  const Shortcut ptt{platform::kControl, KeyCode::KeyT};
  shortcuts.fire(ptt, ShortcutState::Pressed);
  shortcuts.fire(ptt, ShortcutState::Released);
  shortcuts.fire(Shortcut{0, KeyCode::F2}, ShortcutState::Pressed);
  shortcuts.fire(Shortcut{0, KeyCode::F2}, ShortcutState::Released);
  on_global_shortcut(*app_, Shortcut{0, KeyCode::F9}, ShortcutState::Pressed);  // not in the map
  EXPECT_EQ(emitted(), (std::vector<std::string>{R"(voice-action {"action":"pushToTalk","pressed":true})",
                                                 R"(voice-action {"action":"pushToTalk","pressed":false})",
                                                 R"(voice-action {"action":"toggleMic","pressed":true})"}));
}

TEST_F(ActionRules, HeldPushHotkeyIsReleasedWhenTheHotkeysAreReplaced) {
  apply_keybinds(*app_, shell::Keybinds{"KeyV", "", "", "", "F1", true});
  const Shortcut ptt{0, KeyCode::KeyV};
  on_global_shortcut(*app_, ptt, ShortcutState::Pressed);
  // Even identical keybinds count as a replacement: the event with pressed false comes from this
  // call, while the key is still down.
  apply_keybinds(*app_, shell::Keybinds{"KeyV", "", "", "", "F1", true});
  // The platform reports the release later: it is not repeated.
  on_global_shortcut(*app_, ptt, ShortcutState::Released);
  EXPECT_EQ(emitted(), (std::vector<std::string>{R"(voice-action {"action":"pushToTalk","pressed":true})",
                                                 R"(voice-action {"action":"pushToTalk","pressed":false})"}));
  // And a normal press and release afterwards work as before.
  app_->clear_events();
  on_global_shortcut(*app_, ptt, ShortcutState::Pressed);
  on_global_shortcut(*app_, ptt, ShortcutState::Released);
  EXPECT_EQ(emitted().size(), 2u);
}

}  // namespace
}  // namespace tarn::input
