// Global hotkeys: shortcuts registered with the windowing system that fire whichever window has
// focus, on press and on release.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <string_view>

#include "tarn/platform/keys.hpp"
#include "tarn/platform/result.hpp"

namespace tarn::platform {

enum Modifier : std::uint8_t { kControl = 1, kAlt = 2, kShift = 4, kSuper = 8 };

struct Shortcut {
  std::uint8_t modifiers = 0;  // Modifier bits
  KeyCode code = KeyCode::None;
  auto operator<=>(const Shortcut&) const = default;
};

enum class ShortcutState { Pressed, Released };

// `shortcut_parse`: "Control+Shift+KeyA", "F1", … into a shortcut, or the parser's error text.
Result<Shortcut> shortcut_parse(std::string_view text);

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  virtual Status shortcut_register(const Shortcut& shortcut) = 0;
  virtual Status shortcut_unregister_all() = 0;
  // The one handler for every fired hotkey (`on_global_shortcut`); runs on the main thread.
  virtual void set_handler(std::function<void(const Shortcut&, ShortcutState)> handler) = 0;
};

}  // namespace tarn::platform
