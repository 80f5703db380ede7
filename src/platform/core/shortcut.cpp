/*
 * Parses hotkey text such as "ctrl+shift+k" into modifier bits and one key code. The text is split
 * at each plus sign; a part is looked up among the modifier names first and as a key only when it
 * is none of them. Matching ignores case, and the first part that does not fit ends the parse with
 * an error naming the problem.
 */
#include "tarn/platform/shortcut.hpp"
#include "tarn/platform/text.hpp"

#include <array>
#include <string>

namespace tarn::platform {

namespace {

struct ModifierName {
  std::string_view name;  // upper case
  std::uint8_t bit;
};

// The modifier names the hotkey service takes. The combined control-or-command names mean
// Control on this platform.
constexpr std::array kModifierNames = {
    ModifierName{"CONTROL", kControl},          ModifierName{"CTRL", kControl},
    ModifierName{"ALT", kAlt},                  ModifierName{"OPTION", kAlt},
    ModifierName{"SHIFT", kShift},              ModifierName{"SUPER", kSuper},
    ModifierName{"META", kSuper},               ModifierName{"CMD", kSuper},
    ModifierName{"COMMAND", kSuper},            ModifierName{"COMMANDORCONTROL", kControl},
    ModifierName{"COMMANDORCTRL", kControl},    ModifierName{"CMDORCTRL", kControl},
    ModifierName{"CMDORCONTROL", kControl},
};

// Names are compared with text already in upper case, so an entry with a lower-case letter would
// never match.
struct KeyAlias {
  std::string_view name;  // upper case
  KeyCode key;
};

// Short names people type for a few keys, besides the web key codes and single letters or digits.
constexpr std::array kKeyAliases = {
    KeyAlias{"ESC", KeyCode::Escape},       KeyAlias{"RETURN", KeyCode::Enter},
    KeyAlias{"UP", KeyCode::ArrowUp},       KeyAlias{"DOWN", KeyCode::ArrowDown},
    KeyAlias{"LEFT", KeyCode::ArrowLeft},   KeyAlias{"RIGHT", KeyCode::ArrowRight},
    KeyAlias{"DEL", KeyCode::Delete},       KeyAlias{"INS", KeyCode::Insert},
    KeyAlias{"PGUP", KeyCode::PageUp},      KeyAlias{"PGDN", KeyCode::PageDown},
    KeyAlias{"PRINT", KeyCode::PrintScreen},
};

// Full web key codes are tried first, then single characters, then the aliases. "k" becomes "K"
// and is looked up as "KeyK"; "7" is looked up as "Digit7".
std::optional<KeyCode> key_from_text(std::string_view text) {
  if (auto key = key_from_web_code_ignore_case(text)) return key;
  const auto name = ascii_upper(text);
  if (name.size() == 1 && name[0] >= 'A' && name[0] <= 'Z')
    return key_from_web_code(std::string("Key") + name[0]);
  if (name.size() == 1 && name[0] >= '0' && name[0] <= '9')
    return key_from_web_code(std::string("Digit") + name[0]);
  for (const auto& alias : kKeyAliases)
    if (alias.name == name) return alias.key;
  return std::nullopt;
}

}  // namespace

Result<Shortcut> shortcut_parse(std::string_view text) {
  Shortcut shortcut;
  bool have_key = false;
  std::size_t start = 0;
  for (;;) {
    const auto plus = text.find('+', start);
    const auto part = trim_whitespace(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    const bool last = plus == std::string_view::npos;
    // Catches an empty text as well as "Ctrl+" and "Ctrl++K". The plus sign is purely a separator,
    // so it cannot be given as the key itself.
    if (part.empty()) return fail("empty part in hotkey \"" + std::string(text) + "\"");
    // Checked before the part is looked up, so anything after the key is refused, be it a modifier
    // ("K+Ctrl") or a second key ("A+B").
    if (have_key) return fail("the key must come last in hotkey \"" + std::string(text) + "\"");

    const auto name = ascii_upper(part);
    bool is_modifier = false;
    for (const auto& modifier : kModifierNames) {
      if (modifier.name == name) {
        // Bits are merged, so a repeated modifier or two names for the same one ("Ctrl+Control+K")
        // count once.
        shortcut.modifiers |= modifier.bit;
        is_modifier = true;
        break;
      }
    }
    if (!is_modifier) {
      auto key = key_from_text(part);
      if (!key) return fail("unknown key \"" + std::string(part) + "\" in hotkey");
      shortcut.code = *key;
      have_key = true;
    }
    if (last) break;
    start = plus + 1;
  }
  // Reached with modifiers alone, such as "Ctrl+Shift"; a key without modifiers is accepted.
  if (!have_key) return fail("no key in hotkey \"" + std::string(text) + "\"");
  return shortcut;
}

}  // namespace tarn::platform
