// Putting a Keybinds value into force: each of the five actions becomes a global hotkey, a hook
// binding, or nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/input/binding.hpp"
#include "tarn/platform/app.hpp"
#include "tarn/platform/locked.hpp"
#include "tarn/shell/keybinds.hpp"

namespace tarn::input {

// Action names, in the order in which they are applied.
inline constexpr const char* kPushToTalk = "pushToTalk";
inline constexpr const char* kPushToMute = "pushToMute";
inline constexpr const char* kToggleMic = "toggleMic";
inline constexpr const char* kToggleDeafen = "toggleDeafen";
inline constexpr const char* kToggleHud = "toggleHud";

// The actions whose release matters: held down, the microphone is open (or muted).
inline bool is_push_action(std::string_view action) { return action == kPushToTalk || action == kPushToMute; }

// The identity of one physical input: a key by its Windows virtual-key code or a mouse button by
// its index.
struct HookInput {
  enum class Kind : std::uint8_t { Keyboard, Mouse };
  Kind kind = Kind::Keyboard;
  std::uint32_t code = 0;

  static HookInput keyboard(std::uint32_t vk) { return {Kind::Keyboard, vk}; }
  static HookInput mouse(std::uint8_t button) { return {Kind::Mouse, button}; }
  bool operator==(const HookInput&) const = default;
};

struct HookBinding {
  std::string action;
  HookInput input;
  bool swallow = false;
  bool ignore_while_hud_interactive = false;
  std::uint8_t modifiers = 0;
  bool operator==(const HookBinding&) const = default;
};

struct HookState {
  std::vector<HookBinding> bindings;  // action order, at most one per action
  std::uint32_t held = 0;             // the set of positions in `bindings` pressed and not yet released, as bits

  bool is_held(std::size_t i) const { return (held >> i) & 1u; }
};

// HOOK_STATE: the hook binding table, shared with the hook thread (which only tries the lock).
inline Locked<HookState> HOOK_STATE;
// KEYBOARD_HOOK_WANTED: the last application produced at least one keyboard hook binding.
inline std::atomic<bool> KEYBOARD_HOOK_WANTED{false};
// Bumped after every replacement of the table, so the hook thread can refresh what it grabs.
inline std::atomic<std::uint64_t> HOOK_TABLE_GENERATION{0};

// Never fails toward the caller; a binding that cannot be served is dropped silently.
void apply_keybinds(platform::App& app, const shell::Keybinds& keybinds);

}  // namespace tarn::input
