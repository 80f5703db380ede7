/*
 * Turns version text into a Semver and orders two of them. Parsing peels the text from the right,
 * build first, then pre-release, and demands exactly three numbers from what is left. Comparison
 * splits the stored pre-release text again and relies on the checks made in parsing, such as the
 * ban on leading zeros. The build text takes no part in the ordering.
 */
#include "tarn/platform/semver.hpp"

#include <charconv>
#include <vector>

namespace tarn {

namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Accepts "0" but not "01" or an empty part; a number too large for 64 bits is refused by
// from_chars instead of wrapping.
std::optional<std::uint64_t> numeric(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Empty parts are kept, so "1..2" gives "1", "" and "2", and an empty text gives one empty part:
// callers can refuse them. The parts are views into the given text, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bool valid_identifiers(std::string_view s, bool numeric_rule) {
  for (auto part : split_dots(s)) {
    if (part.empty()) return false;
    for (char c : part)
      if (!is_identifier_char(c)) return false;
    if (numeric_rule && is_digits(part) && part.size() > 1 && part[0] == '0') return false;
  }
  return true;
}

}  // namespace

std::optional<Semver> semver_parse(std::string_view text) {
  Semver v;
  // The build is cut off before a dash is looked for, since it may hold dashes itself: "1.0.0+a-b"
  // has build "a-b" and no pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto parts = split_dots(text);
  if (parts.size() != 3) return std::nullopt;
  auto major = numeric(parts[0]), minor = numeric(parts[1]), patch = numeric(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::strong_ordering Semver::operator<=>(const Semver& other) const {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;
  // False sorts before true, so a version with a pre-release comes before the same one without:
  // 1.0.0-rc is less than 1.0.0.
  if (pre.empty() || other.pre.empty()) return pre.empty() <=> other.pre.empty();
  auto a = split_dots(pre), b = split_dots(other.pre);
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = is_digits(a[i]), bn = is_digits(b[i]);
    if (an && bn) {
      // Longer digit strings are larger numbers (no leading zeros allowed).
      if (auto c = a[i].size() <=> b[i].size(); c != 0) return c;
      if (auto c = a[i].compare(b[i]) <=> 0; c != 0) return c;
    } else if (an != bn) {
      // A numeric identifier sorts below one with letters or dashes: 1.0.0-9 comes before 1.0.0-a.
      return an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a[i].compare(b[i]) <=> 0; c != 0) {
      return c;
    }
  }
  // All shared identifiers are equal here, so the longer list wins: "alpha" comes before
  // "alpha.1".
  return a.size() <=> b.size();
}

}  // namespace tarn
