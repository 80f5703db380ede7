/*
 * Translates key codes to and from their platform names through one table built at compile time.
 * Lookups by key index it directly, while lookups by web code scan it for the first match.
 */
#include "tarn/platform/keys.hpp"
#include "tarn/platform/text.hpp"

#include <array>

namespace tarn::platform {

namespace {
struct KeyRow {
  KeyCode key;
  std::string_view web_code;
  std::uint16_t virtual_key;
  std::string_view xkb_name;
};

constexpr std::array kKeyRows = {
    KeyRow{KeyCode::None, "", 0, ""},
#define TARN_KEY_ROW(name, code, vk, xkb) KeyRow{KeyCode::name, code, vk, xkb},
    TARN_KEY_TABLE(TARN_KEY_ROW)
#undef TARN_KEY_ROW
};

// The enum value is the index, so rows must stand in the order of KeyCode's values; one past the
// end gets the None row.
const KeyRow& row(KeyCode key) {
  auto index = static_cast<std::size_t>(key);
  return index < kKeyRows.size() ? kKeyRows[index] : kKeyRows[0];
}
}  // namespace

std::optional<KeyCode> key_from_web_code(std::string_view code) {
  // Starts at 1 because the None row's empty code would match empty input.
  for (std::size_t i = 1; i < kKeyRows.size(); ++i)
    if (kKeyRows[i].web_code == code) return kKeyRows[i].key;
  return std::nullopt;
}

std::optional<KeyCode> key_from_web_code_ignore_case(std::string_view code) {
  for (std::size_t i = 1; i < kKeyRows.size(); ++i)
    if (ascii_iequals(kKeyRows[i].web_code, code)) return kKeyRows[i].key;
  return std::nullopt;
}

std::string_view key_web_code(KeyCode key) { return row(key).web_code; }
std::uint16_t key_virtual_key(KeyCode key) { return row(key).virtual_key; }
std::string_view key_xkb_name(KeyCode key) { return row(key).xkb_name; }

}  // namespace tarn::platform
