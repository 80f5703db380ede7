// Keycodes of the key table's keys on the connected X server, found through their XKB key names
// (positions on the keyboard, never keysyms).
#pragma once

#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "tarn/platform/keys.hpp"

namespace tarn::platform::x11 {

class KeyMap {
 public:
  // Reads the core keyboard's keymap and modifier mapping; false when XKB is unavailable.
  bool load(xcb_connection_t* connection);

  std::optional<KeyCode> key_of(xcb_keycode_t keycode) const;
  std::vector<xcb_keycode_t> keycodes_of(KeyCode key) const;
  // Windows virtual-key number of the key at `keycode` (0: not in the table).
  std::uint32_t virtual_key_of(xcb_keycode_t keycode) const { return virtual_keys_[keycode]; }
  std::vector<xcb_keycode_t> keycodes_of_virtual_key(std::uint32_t vk) const;
  // Modifier-set bits (1 Control, 2 Alt, 4 Shift, 8 Super) of a modifier key, else 0.
  std::uint8_t modifier_bits_of(xcb_keycode_t keycode) const { return modifier_bits_[keycode]; }
  // Modifier set held according to a keyboard bitmap (32 bytes, as QueryKeymap answers).
  std::uint8_t modifiers_in(const std::uint8_t* keys) const;
  // Core modifier mask (ShiftMask, ControlMask, Mod1…Mod5) to which a key is mapped, else 0.
  std::uint16_t core_mask_of(KeyCode key) const;

 private:
  std::array<KeyCode, 256> keys_{};
  std::array<std::uint32_t, 256> virtual_keys_{};
  std::array<std::uint8_t, 256> modifier_bits_{};
  std::array<std::uint16_t, 256> core_masks_{};
};

}  // namespace tarn::platform::x11
