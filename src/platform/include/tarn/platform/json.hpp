// JSON values. `Json` keeps members in insertion order (records written field by field);
// `SortedJson` keeps them sorted by name (request bodies, placeholders, service answers).
//
// Every JSON text the program reads (the page's payloads, settings, service answers, the map
// manifest) goes through `json_from_slice`, which refuses text nested deeper than
// `kJsonMaxDepth`: copying, writing and destroying values walk them recursively, so unbounded
// nesting from outside could exhaust the stack.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tarn {

using Json = nlohmann::ordered_json;
using SortedJson = nlohmann::json;

// The deepest nesting of arrays and objects the program reads.
inline constexpr std::size_t kJsonMaxDepth = 64;

// The error text for JSON text nested deeper than `kJsonMaxDepth`, or nullopt. Counts the
// brackets outside strings; whether the text is JSON at all is left to the reader.
inline std::optional<std::string> json_depth_error(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > kJsonMaxDepth)
          return "JSON nested deeper than " + std::to_string(kJsonMaxDepth) + " levels";
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

// Non-throwing parse of text that `json_depth_error` has already passed: nullopt when malformed.
template <class J = Json>
std::optional<J> json_from_checked_slice(std::string_view text) {
  J value = J::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Non-throwing parse: nullopt on malformed text and on text nested too deep.
template <class J = Json>
std::optional<J> json_from_slice(std::string_view text) {
  if (json_depth_error(text)) return std::nullopt;
  return json_from_checked_slice<J>(text);
}

// Serialises without throwing on invalid UTF-8 (replaced by U+FFFD).
template <class J>
std::string json_to_string(const J& value, int indent = -1) {
  return value.dump(indent, ' ', false, J::error_handler_t::replace);
}

}  // namespace tarn
