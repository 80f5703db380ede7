/*
 * Checks how apply_keybinds divides the five configured actions between platform hotkeys and the
 * binding table of the input hook, and what is left when it runs again. The results are read from
 * the application's shortcut map and registered shortcuts, from HOOK_STATE, and from
 * KEYBOARD_HOOK_WANTED. The last two are process-wide and are reset before each test, while the
 * application is created anew. The tests of repeated application press buttons through
 * match_hook_input between two calls, so that something is held when the table is replaced.
 */
#include <gtest/gtest.h>

#include "tarn/input/binding.hpp"
#include "tarn/input/hook.hpp"
#include "tarn/input/keybinds.hpp"
#include "tarn/platform/memory_app.hpp"
#include "tarn/shell/app_state.hpp"

namespace tarn::input {
namespace {

using platform::KeyCode;
using platform::Shortcut;

// An empty string leaves its action unbound. The five strings have one type, so two swapped
// arguments compile and silently bind the wrong actions.
shell::Keybinds binds(std::string ptt, std::string ptm, std::string mic, std::string deafen, std::string hud,
                      bool capture) {
  return shell::Keybinds{std::move(ptt), std::move(ptm), std::move(mic), std::move(deafen), std::move(hud), capture};
}

// For letters vk is the code of the capital, such as 84 for KeyT; function keys count up from 112
// for F1, so F2 is 113.
HookBinding key_binding(const char* action, std::uint32_t vk, bool swallow, bool ignore, std::uint8_t mods = 0) {
  return HookBinding{action, HookInput::keyboard(vk), swallow, ignore, mods};
}
// The button index is not the number in the binding text: MouseMiddle is 2, Mouse4 is 3 and Mouse5
// is 4.
HookBinding mouse_binding(const char* action, std::uint8_t button, bool swallow, bool ignore, std::uint8_t mods = 0) {
  return HookBinding{action, HookInput::mouse(button), swallow, ignore, mods};
}

// The state expected after one apply. The hooks are compared in order, which follows the order of
// the actions and not of the inputs. The keyboard hook is wanted only when a hook binding is on a
// key; mouse bindings alone leave it false.
struct RouteCase {
  const char* name;
  shell::Keybinds keybinds;
  std::map<Shortcut, std::string> hotkeys;
  std::vector<HookBinding> hooks;
  bool keyboard_wanted;
};

class ApplyKeybinds : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = platform::MemoryApp::create();
    app_->manage_app_state(std::make_shared<shell::AppState>());
    *HOOK_STATE.lock() = HookState{};
    KEYBOARD_HOOK_WANTED = false;
  }
  // This and table() return copies, and the lock is dropped as they return, so a test can call
  // apply_keybinds again while it keeps an earlier result.
  std::map<Shortcut, std::string> hotkeys() { return *shell::app_state(*app_).shortcut_actions.lock(); }
  HookState table() { return *HOOK_STATE.lock(); }
  std::shared_ptr<platform::MemoryApp> app_;
};

TEST_F(ApplyKeybinds, RoutesEachActionToItsRoad) {
  // Capture, the last argument, picks the road for a key: Space is a registered hotkey with it on
  // and a hook binding that passes the key on with it off. Supported mouse buttons use the hook
  // either way. They swallow under capture, except for a bare middle button; without capture only
  // toggleHud swallows. The fourth value of a hook binding is the opposite of capture throughout.
  const RouteCase cases[] = {
      {"defaults", shell::Keybinds{}, {{Shortcut{0, KeyCode::F1}, "toggleHud"}}, {}, false},
      {"defaults without capture", binds("", "", "", "", "F1", false), {},
       {key_binding("toggleHud", 112, true, true)}, true},
      {"space with capture off passes on", binds("Space", "", "", "", "", false), {},
       {key_binding("pushToTalk", 32, false, true)}, true},
      {"space with capture on is a hotkey", binds("Space", "", "", "", "", true),
       {{Shortcut{0, KeyCode::Space}, "pushToTalk"}}, {}, false},
      {"bare middle button never swallows", binds("MouseMiddle", "", "", "", "MouseMiddle", true), {},
       {mouse_binding("pushToTalk", 2, false, false), mouse_binding("toggleHud", 2, false, false)}, false},
      {"middle button with a modifier swallows under capture", binds("Shift+MouseMiddle", "", "", "", "", true), {},
       {mouse_binding("pushToTalk", 2, true, false, MOD_SHIFT)}, false},
      {"middle button with a modifier passes on without capture", binds("Shift+MouseMiddle", "", "", "", "", false),
       {}, {mouse_binding("pushToTalk", 2, false, true, MOD_SHIFT)}, false},
      {"extra button under capture", binds("", "", "Mouse4", "", "", true), {},
       {mouse_binding("toggleMic", 3, true, false)}, false},
      {"extra button without capture", binds("", "", "Mouse4", "", "", false), {},
       {mouse_binding("toggleMic", 3, false, true)}, false},
      {"hud toggle on an extra button swallows even without capture", binds("", "", "", "", "Alt+Mouse5", false), {},
       {mouse_binding("toggleHud", 4, true, true, MOD_ALT)}, false},
      {"left and right buttons are never served", binds("MouseRight", "MouseLeft", "", "", "", true), {}, {}, false},
      {"a key outside the hook table is a hotkey under capture", binds("IntlBackslash", "", "", "", "", true),
       {{Shortcut{0, KeyCode::IntlBackslash}, "pushToTalk"}}, {}, false},
      {"a key outside the hook table is dropped without capture", binds("IntlBackslash", "", "", "", "", false), {},
       {}, false},
      {"text the shortcut parser rejects is dropped", binds("Hyper+KeyQ", "", "", "", "", true), {}, {}, false},
      {"blanks are trimmed; all five in order", binds(" KeyT ", "KeyM", "Ctrl+KeyN", "Mouse5", "F2", false), {},
       {key_binding("pushToTalk", 84, false, true), key_binding("pushToMute", 77, false, true),
        key_binding("toggleMic", 78, false, true, MOD_CTRL), mouse_binding("toggleDeafen", 4, false, true),
        key_binding("toggleHud", 113, true, true)},
       true},
      {"mixed roads under capture", binds("Ctrl+KeyT", "", "", "Mouse5", "F1", true),
       {{Shortcut{platform::kControl, KeyCode::KeyT}, "pushToTalk"}, {Shortcut{0, KeyCode::F1}, "toggleHud"}},
       {mouse_binding("toggleDeafen", 4, true, false)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases run on one application with no reset between them, so each also checks that the
    // hotkeys and bindings of the case before are gone.
    apply_keybinds(*app_, c.keybinds);
    EXPECT_EQ(hotkeys(), c.hotkeys);
    std::set<Shortcut> registered;
    for (const auto& [shortcut, action] : c.hotkeys) registered.insert(shortcut);
    // The map and the platform must agree: a shortcut registered but not mapped would do nothing
    // when pressed, and one mapped but not registered would not be reported.
    EXPECT_EQ(app_->memory_shortcuts().registered(), registered);
    EXPECT_EQ(table().bindings, c.hooks);
    EXPECT_EQ(table().held, 0u);
    EXPECT_EQ(KEYBOARD_HOOK_WANTED.load(), c.keyboard_wanted);
  }
}

TEST_F(ApplyKeybinds, RefusedHotkeyIsNotServedAndOthersStay) {
  // With F1 refused, toggleHud must be missing from the map, while pushToTalk keeps F2.
  app_->memory_shortcuts().refuse(Shortcut{0, KeyCode::F1});
  apply_keybinds(*app_, binds("F2", "", "", "", "F1", true));
  EXPECT_EQ(hotkeys(), (std::map<Shortcut, std::string>{{Shortcut{0, KeyCode::F2}, "pushToTalk"}}));
}

TEST_F(ApplyKeybinds, TwoActionsOnOneHotkeyLaterWins) {
  // The map has one action for each shortcut and toggleMic is applied after pushToTalk, so F3 ends
  // up as toggleMic and pushToTalk has no hotkey.
  apply_keybinds(*app_, binds("F3", "", "F3", "", "", true));
  EXPECT_EQ(hotkeys(), (std::map<Shortcut, std::string>{{Shortcut{0, KeyCode::F3}, "toggleMic"}}));
}

TEST_F(ApplyKeybinds, ApplyingTwiceGivesTheSameStateWithNothingHeld) {
  const auto value = binds("Mouse4", "", "", "", "F1", true);
  apply_keybinds(*app_, value);
  {
    // The enclosing scope frees the lock before apply_keybinds runs again, which needs it to
    // replace the table. match_hook_input works on the state already locked here.
    auto state = HOOK_STATE.lock();
    FiredActions fired;
    match_hook_input(*state, HookInput::mouse(3), true, 0, false, fired);
    ASSERT_EQ(state->held, 1u);
  }
  app_->clear_events();
  const auto first_table = table().bindings;
  const auto first_hotkeys = hotkeys();
  // The bindings stay equal, but held must go from 1 to 0. If it were kept, the next real press of
  // Mouse4 would look like a repeat and fire nothing.
  apply_keybinds(*app_, value);
  EXPECT_EQ(table().bindings, first_table);
  EXPECT_EQ(hotkeys(), first_hotkeys);
  EXPECT_EQ(table().held, 0u);
}

// A push binding held while the table is replaced is released at once, so the microphone
// cannot stay open; held toggles are not "released".
TEST_F(ApplyKeybinds, ReplacingTheTableReleasesHeldPushBindings) {
  // Under capture these become three hook bindings. Mouse4 and the middle button are pressed below
  // and Mouse5 is not, so a held push, a held toggle and an idle push are all replaced together.
  apply_keybinds(*app_, binds("Mouse4", "Mouse5", "MouseMiddle", "", "", true));
  {
    auto state = HOOK_STATE.lock();
    FiredActions fired;
    match_hook_input(*state, HookInput::mouse(3), true, 0, false, fired);
    // A second match adds to the same list, so the two presses give a count of 2.
    match_hook_input(*state, HookInput::mouse(2), true, 0, false, fired);
    ASSERT_EQ(fired.count, 2u);
  }
  app_->clear_events();
  // The new keybinds have no mouse binding, so a later release of Mouse4 would match nothing. The
  // release has to come from the replacement itself.
  apply_keybinds(*app_, binds("F5", "", "", "", "", true));
  const auto events = app_->events_named("voice-action");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload.dump(), R"({"action":"pushToTalk","pressed":false})");

  // Nothing held any more: a second replacement releases nothing.
  app_->clear_events();
  apply_keybinds(*app_, binds("F5", "", "", "", "", true));
  EXPECT_TRUE(app_->events_named("voice-action").empty());
}

}  // namespace
}  // namespace tarn::input
