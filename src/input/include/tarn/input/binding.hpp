// Binding texts ("Control+Shift+KeyK", "F1", "MouseMiddle", "Alt+Mouse4") and what the low-level
// hooks make of them.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarn::input {

// Modifier set: bits of the keys held with the main part.
inline constexpr std::uint8_t MOD_CTRL = 1;
inline constexpr std::uint8_t MOD_ALT = 2;
inline constexpr std::uint8_t MOD_SHIFT = 4;
inline constexpr std::uint8_t MOD_WIN = 8;

// Mouse-button indices.
inline constexpr std::uint8_t kMouseLeft = 0;
inline constexpr std::uint8_t kMouseRight = 1;
inline constexpr std::uint8_t kMouseMiddle = 2;
inline constexpr std::uint8_t kMouseX1 = 3;
inline constexpr std::uint8_t kMouseX2 = 4;

struct ParsedBinding {
  enum class Kind : std::uint8_t { NotHookable, Keyboard, Mouse };
  Kind kind = Kind::NotHookable;
  std::uint32_t vk = 0;       // Keyboard: Windows virtual-key code
  std::uint8_t button = 0;    // Mouse: button index
  std::uint8_t modifiers = 0;  // Keyboard and Mouse

  static ParsedBinding keyboard(std::uint32_t vk, std::uint8_t modifiers) { return {Kind::Keyboard, vk, 0, modifiers}; }
  static ParsedBinding mouse(std::uint8_t button, std::uint8_t modifiers) { return {Kind::Mouse, 0, button, modifiers}; }
  static ParsedBinding not_hookable() { return {}; }
  bool operator==(const ParsedBinding&) const = default;
};

// Whether the hooks can serve `text`, and with which input and modifiers. Pure: no state, no log.
ParsedBinding parse_binding(std::string_view text);

}  // namespace tarn::input
