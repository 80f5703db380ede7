// The key table: one row per physical key, naming it by its web key code (the KeyboardEvent
// `code`), its Windows virtual-key number and its XKB key name. Everything that maps keys reads
// this one table.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarn::platform {

// X(enumerator, web key code, Windows virtual key, XKB key name)
#define TARN_KEY_TABLE(X)            \
  X(KeyA, "KeyA", 0x41, "AC01")      \
  X(F1, "F1", 0x70, "FK01")

enum class KeyCode : std::uint16_t {
  None = 0,
#define TARN_KEY_ENUM(name, code, vk, xkb) name,
  TARN_KEY_TABLE(TARN_KEY_ENUM)
#undef TARN_KEY_ENUM
};

std::optional<KeyCode> key_from_web_code(std::string_view code);
std::string_view key_web_code(KeyCode key);
std::uint16_t key_virtual_key(KeyCode key);
std::string_view key_xkb_name(KeyCode key);

}  // namespace tarn::platform
