#include "tarn/input/keybinds.hpp"

#include <array>
#include <string_view>

#include "tarn/input/actions.hpp"
#include "tarn/input/binding.hpp"
#include "tarn/shell/app_state.hpp"
#include "tarn/platform/text.hpp"

namespace tarn::input {

namespace {

struct ActionBinding {
  const char* action;
  std::string shell::Keybinds::*text;
};

constexpr std::array kActionOrder = {
    ActionBinding{kPushToTalk, &shell::Keybinds::push_to_talk},
    ActionBinding{kPushToMute, &shell::Keybinds::push_to_mute},
    ActionBinding{kToggleMic, &shell::Keybinds::toggle_mic},
    ActionBinding{kToggleDeafen, &shell::Keybinds::toggle_deafen},
    ActionBinding{kToggleHud, &shell::Keybinds::toggle_hud},
};

bool swallows(const ParsedBinding& parsed, std::string_view action, bool capture) {
  if (!capture && action != kToggleHud) return false;
  const bool bare_middle =
      parsed.kind == ParsedBinding::Kind::Mouse && parsed.button == kMouseMiddle && parsed.modifiers == 0;
  return !bare_middle;
}

}  // namespace

void apply_keybinds(platform::App& app, const shell::Keybinds& keybinds) {
  auto& shortcuts = app.global_shortcuts();
  (void)shortcuts.shortcut_unregister_all();

  std::vector<std::string> released;  // push actions held across this replacement
  {
    auto actions = shell::app_state(app).shortcut_actions.lock();
    actions->clear();

    const bool capture = keybinds.capture_keybinds;
    std::vector<HookBinding> bindings;
    for (const auto& [action, member] : kActionOrder) {
      const auto text = trim_whitespace(keybinds.*member);
      if (text.empty()) continue;
      const auto parsed = parse_binding(text);
      if (parsed.kind == ParsedBinding::Kind::Mouse && (parsed.button == kMouseLeft || parsed.button == kMouseRight))
        continue;

      const bool hook = parsed.kind == ParsedBinding::Kind::Mouse ||
                        (parsed.kind == ParsedBinding::Kind::Keyboard && !capture);
      if (hook) {
        bindings.push_back(HookBinding{
            .action = action,
            .input = parsed.kind == ParsedBinding::Kind::Mouse ? HookInput::mouse(parsed.button)
                                                               : HookInput::keyboard(parsed.vk),
            .swallow = swallows(parsed, action, capture),
            .ignore_while_hud_interactive = !capture,
            .modifiers = parsed.modifiers,
        });
        continue;
      }
      if (!capture) continue;  // not hookable and no hotkeys: not served

      const auto shortcut = platform::shortcut_parse(text);
      if (!shortcut) continue;
      if (!shortcuts.shortcut_register(*shortcut)) continue;
      (*actions)[*shortcut] = action;
    }

    bool keyboard = false;
    for (const auto& binding : bindings) keyboard = keyboard || binding.input.kind == HookInput::Kind::Keyboard;
    KEYBOARD_HOOK_WANTED.store(keyboard);

    {
      auto state = HOOK_STATE.lock();
      for (std::size_t i = 0; i < state->bindings.size(); ++i)
        if (state->is_held(i) && is_push_action(state->bindings[i].action)) released.push_back(state->bindings[i].action);
      state->bindings = std::move(bindings);
      state->held = 0;
    }
    HOOK_TABLE_GENERATION.fetch_add(1);
  }
  wake_hook_thread();

  // A push-to-talk or push-to-mute binding held while its table was replaced would never see its
  // release matched again: release it now, so the microphone cannot stay open. Each release goes
  // the road of its press: the hook's through the action channel, a hotkey's here, on the thread
  // that delivers the hotkeys.
  for (auto& action : released) send_or_apply(app, InputAction{std::move(action), false});
  for (const auto& action : take_held_hotkey_actions()) apply_action_rules(app, action, false);
}

}  // namespace tarn::input
