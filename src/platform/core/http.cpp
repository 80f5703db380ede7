/*
 * Finds response headers by name, ignoring ASCII case and taking the first match, and reads the
 * declared body length through that lookup.
 */
#include "tarn/platform/http.hpp"
#include "tarn/platform/text.hpp"

#include <charconv>

namespace tarn::platform {

namespace {
}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (ascii_iequals(key, name)) return value;
  return std::nullopt;
}

std::optional<std::uint64_t> HttpResponse::content_length() const {
  auto text = header("Content-Length");
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // A partly numeric value such as "12, 12", or one past 64 bits, counts as undeclared.
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

}  // namespace tarn::platform
