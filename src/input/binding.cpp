/*
 * Turns a binding text into the input and modifier set that the hooks compare events with.
 * parse_binding takes the leading parts as modifiers, tries the last part as a mouse name, and
 * otherwise has platform::shortcut_parse read the whole text. The key found there goes through
 * virtual_key_of, which maps its web code to a Windows virtual-key number. A text that fails at
 * one of these steps comes back as not_hookable, and nothing is kept between calls.
 */
#include "tarn/input/binding.hpp"

#include <array>
#include <charconv>
#include <optional>
#include <string>

#include "tarn/platform/keys.hpp"
#include "tarn/platform/shortcut.hpp"
#include "tarn/platform/text.hpp"

namespace tarn::input {

namespace {

using platform::KeyCode;

struct ModifierName {
  std::string_view name;  // upper case
  std::uint8_t bit;
};

// Lookup is an exact match on upper-cased text, so a new entry has to be written in upper case.
// Aliases share one bit, so "Ctrl+Control" sets the same modifier as "Ctrl" alone.
constexpr std::array kModifierNames = {
    ModifierName{"CTRL", MOD_CTRL},    ModifierName{"CONTROL", MOD_CTRL}, ModifierName{"ALT", MOD_ALT},
    ModifierName{"OPTION", MOD_ALT},   ModifierName{"SHIFT", MOD_SHIFT},  ModifierName{"WIN", MOD_WIN},
    ModifierName{"WINDOWS", MOD_WIN},  ModifierName{"CMD", MOD_WIN},      ModifierName{"COMMAND", MOD_WIN},
    ModifierName{"SUPER", MOD_WIN},
};

struct MouseName {
  std::string_view name;  // lower case
  std::uint8_t button;
};

constexpr std::array kMouseNames = {
    MouseName{"mouse1", kMouseLeft},     MouseName{"mouseleft", kMouseLeft},
    MouseName{"mouse2", kMouseRight},    MouseName{"mouseright", kMouseRight},
    MouseName{"mouse3", kMouseMiddle},   MouseName{"mousemiddle", kMouseMiddle},
    MouseName{"mouse4", kMouseX1},       MouseName{"mousebutton4", kMouseX1},
    MouseName{"mouse5", kMouseX2},       MouseName{"mousebutton5", kMouseX2},
};

// The named keys the hooks serve besides letters, digits, F1-F24 and the numpad digits; their
// virtual-key numbers come from the key table.
constexpr std::array kHookableNamedKeys = {
    KeyCode::Backspace,       KeyCode::Tab,           KeyCode::Enter,          KeyCode::NumpadEnter,
    KeyCode::Pause,           KeyCode::CapsLock,      KeyCode::Escape,         KeyCode::Space,
    KeyCode::PageUp,          KeyCode::PageDown,      KeyCode::End,            KeyCode::Home,
    KeyCode::ArrowLeft,       KeyCode::ArrowUp,       KeyCode::ArrowRight,     KeyCode::ArrowDown,
    KeyCode::PrintScreen,     KeyCode::Insert,        KeyCode::Delete,         KeyCode::NumpadMultiply,
    KeyCode::NumpadAdd,       KeyCode::NumpadSubtract, KeyCode::NumpadDecimal, KeyCode::NumpadDivide,
    KeyCode::NumLock,         KeyCode::ScrollLock,    KeyCode::AudioVolumeMute, KeyCode::AudioVolumeDown,
    KeyCode::AudioVolumeUp,   KeyCode::MediaTrackNext, KeyCode::MediaTrackPrevious, KeyCode::MediaStop,
    KeyCode::MediaPlayPause,  KeyCode::MediaPause,    KeyCode::Semicolon,      KeyCode::Equal,
    KeyCode::Comma,           KeyCode::Minus,         KeyCode::Period,         KeyCode::Slash,
    KeyCode::Backquote,       KeyCode::BracketLeft,   KeyCode::Backslash,      KeyCode::BracketRight,
    KeyCode::Quote,           KeyCode::MediaPlay,
};

bool is_upper_letter(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The upper-cased canonical key name to a virtual-key code, in the order: letters, digits,
// function keys, numpad digits, the named keys.
std::optional<std::uint32_t> virtual_key_of(std::string_view name) {
  // The virtual-key codes of letters and digits equal their ASCII codes: "KEYK" gives 75 and
  // "DIGIT5" gives 53.
  if (name.size() == 4 && name.starts_with("KEY") && is_upper_letter(name[3])) return static_cast<std::uint32_t>(name[3]);
  if (name.size() == 6 && name.starts_with("DIGIT") && is_digit(name[5])) return static_cast<std::uint32_t>(name[5]);
  if (!name.empty() && name[0] == 'F') {
    if (name == "F" || name == "F+" || name == "F-") return std::nullopt;
    auto rest = name.substr(1);
    // std::from_chars accepts no leading plus sign, so one is dropped first.
    if (rest.starts_with('+')) rest.remove_prefix(1);
    unsigned number = 0;
    const auto* end = rest.data() + rest.size();
    const auto [ptr, ec] = std::from_chars(rest.data(), end, number);
    // The whole rest has to be a number from 1 to 24: "F13" gives 111 + 13 = 124. "F25", or a
    // number too large for from_chars, falls through to the named keys and ends as nullopt.
    if (!rest.empty() && is_digit(rest[0]) && ec == std::errc() && ptr == end && number >= 1 && number <= 24)
      return 111 + number;
  }
  // "NUMPAD7" gives 96 + 7 = 103. The length check leaves longer names such as "NUMPADADD" to the
  // table below.
  if (name.size() == 7 && name.starts_with("NUMPAD") && is_digit(name[6]))
    return 96 + static_cast<std::uint32_t>(name[6] - '0');
  // Names are derived with the same key_web_code call that parse_binding uses, so the two
  // spellings cannot drift apart. A key missing from the list stays unhookable even when the
  // hotkey parser knows it.
  for (const auto key : kHookableNamedKeys)
    if (ascii_upper(platform::key_web_code(key)) == name) return platform::key_virtual_key(key);
  return std::nullopt;
}

}  // namespace

ParsedBinding parse_binding(std::string_view text) {
  // Split at every "+"; every part but the last is a modifier.
  std::uint8_t modifiers = 0;
  std::size_t start = 0;
  for (auto plus = text.find('+'); plus != std::string_view::npos; plus = text.find('+', start)) {
    // For "Control+Shift+KeyK" the two passes set bits 1 and 4, so modifiers is 5, and start ends
    // at 14, where "KeyK" begins.
    const auto part = trim_whitespace(text.substr(start, plus - start));
    // A leading or doubled plus, as in "+K" or "Ctrl++K", leaves an empty part and rejects the
    // text.
    if (part.empty()) return ParsedBinding::not_hookable();
    const auto name = ascii_upper(part);
    bool known = false;
    for (const auto& modifier : kModifierNames) {
      if (modifier.name == name) {
        modifiers |= modifier.bit;
        known = true;
        break;
      }
    }
    if (!known) return ParsedBinding::not_hookable();
    start = plus + 1;
  }

  // After a trailing plus, start equals the text's length; substr then yields an empty view
  // instead of throwing.
  const auto main = trim_whitespace(text.substr(start));
  if (!main.empty()) {
    const auto lower = ascii_lower(main);
    // Mouse names are settled before the key parser sees the text: "Alt+Mouse4" returns button 3
    // with modifiers 2.
    for (const auto& mouse : kMouseNames)
      if (mouse.name == lower) return ParsedBinding::mouse(mouse.button, modifiers);
  }

  // A key: the hotkey service's parser decides which key names exist.
  const auto shortcut = platform::shortcut_parse(text);
  if (!shortcut || shortcut->code == KeyCode::None) return ParsedBinding::not_hookable();
  const auto vk = virtual_key_of(ascii_upper(platform::key_web_code(shortcut->code)));
  if (!vk) return ParsedBinding::not_hookable();
  // The modifiers are those collected by the loop above; of the parsed shortcut just the key code
  // is used.
  return ParsedBinding::keyboard(*vk, modifiers);
}

}  // namespace tarn::input
