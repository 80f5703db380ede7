#include "keymap.hpp"

#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace tarn::platform::x11 {

namespace {

struct ModifierKey {
  KeyCode key;
  std::uint8_t bits;
};

// Which physical keys make up each modifier of a binding.
constexpr ModifierKey kModifierKeys[] = {
    {KeyCode::ControlLeft, 1}, {KeyCode::ControlRight, 1}, {KeyCode::AltLeft, 2},  {KeyCode::AltRight, 2},
    {KeyCode::ShiftLeft, 4},   {KeyCode::ShiftRight, 4},   {KeyCode::MetaLeft, 8}, {KeyCode::MetaRight, 8},
};

}  // namespace

bool KeyMap::load(xcb_connection_t* connection) {
  if (!xkb_x11_setup_xkb_extension(connection, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                   XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr))
    return false;
  const auto device = xkb_x11_get_core_keyboard_device_id(connection);
  if (device < 0) return false;
  std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS),
                                                                       &xkb_context_unref);
  if (!context) return false;
  std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap(
      xkb_x11_keymap_new_from_device(context.get(), connection, device, XKB_KEYMAP_COMPILE_NO_FLAGS),
      &xkb_keymap_unref);
  if (!keymap) return false;

  keys_.fill(KeyCode::None);
  virtual_keys_.fill(0);
  modifier_bits_.fill(0);
  core_masks_.fill(0);
  for (const auto key : kAllKeys) {
    const std::string name(key_xkb_name(key));
    const auto keycode = xkb_keymap_key_by_name(keymap.get(), name.c_str());
    if (keycode == XKB_KEYCODE_INVALID || keycode > 255) continue;
    keys_[keycode] = key;
    virtual_keys_[keycode] = key_virtual_key(key);
  }
  for (const auto& modifier : kModifierKeys)
    for (auto keycode : keycodes_of(modifier.key)) modifier_bits_[keycode] = modifier.bits;

  // The core modifier mapping: eight rows (Shift, Lock, Control, Mod1…Mod5) of keycodes.
  auto cookie = xcb_get_modifier_mapping(connection);
  std::unique_ptr<xcb_get_modifier_mapping_reply_t, decltype(&std::free)> reply(
      xcb_get_modifier_mapping_reply(connection, cookie, nullptr), &std::free);
  if (reply) {
    const auto* codes = xcb_get_modifier_mapping_keycodes(reply.get());
    const int per_row = reply->keycodes_per_modifier;
    for (int row = 0; row < 8; ++row)
      for (int i = 0; i < per_row; ++i)
        if (auto keycode = codes[row * per_row + i]; keycode != 0) core_masks_[keycode] |= static_cast<std::uint16_t>(1u << row);
  }
  return true;
}

std::optional<KeyCode> KeyMap::key_of(xcb_keycode_t keycode) const {
  if (keys_[keycode] == KeyCode::None) return std::nullopt;
  return keys_[keycode];
}

std::vector<xcb_keycode_t> KeyMap::keycodes_of(KeyCode key) const {
  std::vector<xcb_keycode_t> out;
  for (std::size_t keycode = 0; keycode < keys_.size(); ++keycode)
    if (keys_[keycode] == key && key != KeyCode::None) out.push_back(static_cast<xcb_keycode_t>(keycode));
  return out;
}

std::vector<xcb_keycode_t> KeyMap::keycodes_of_virtual_key(std::uint32_t vk) const {
  std::vector<xcb_keycode_t> out;
  for (std::size_t keycode = 0; keycode < virtual_keys_.size(); ++keycode)
    if (vk != 0 && virtual_keys_[keycode] == vk) out.push_back(static_cast<xcb_keycode_t>(keycode));
  return out;
}

std::uint8_t KeyMap::modifiers_in(const std::uint8_t* keys) const {
  std::uint8_t held = 0;
  for (std::size_t keycode = 0; keycode < 256; ++keycode)
    if (modifier_bits_[keycode] != 0 && (keys[keycode / 8] >> (keycode % 8)) & 1) held |= modifier_bits_[keycode];
  return held;
}

std::uint16_t KeyMap::core_mask_of(KeyCode key) const {
  std::uint16_t mask = 0;
  for (auto keycode : keycodes_of(key)) mask |= core_masks_[keycode];
  return mask;
}

}  // namespace tarn::platform::x11
