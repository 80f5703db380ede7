// Semantic versions (MAJOR.MINOR.PATCH[-PRE][+BUILD]) with the standard precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarn {

struct Semver {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // dot-separated identifiers, empty for a release
  std::string build;  // ignored by comparison

  // Precedence: build metadata ignored; a pre-release is lower than its release.
  std::strong_ordering operator<=>(const Semver& other) const;
  bool operator==(const Semver& other) const { return (*this <=> other) == 0; }
};

// `semver_parse`: nullopt unless the whole text is a valid semantic version.
std::optional<Semver> semver_parse(std::string_view text);

}  // namespace tarn
