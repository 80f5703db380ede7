// JSON values. `Json` keeps members in insertion order (records written field by field);
// `SortedJson` keeps them sorted by name (request bodies, placeholders, service answers).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace tarn {

using Json = nlohmann::ordered_json;
using SortedJson = nlohmann::json;

// Non-throwing parse: nullopt on malformed text.
template <class J = Json>
std::optional<J> json_from_slice(std::string_view text) {
  J value = J::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Serialises without throwing on invalid UTF-8 (replaced by U+FFFD).
template <class J>
std::string json_to_string(const J& value, int indent = -1) {
  return value.dump(indent, ' ', false, J::error_handler_t::replace);
}

}  // namespace tarn
