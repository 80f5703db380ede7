/*
 * Pins down which texts semver_parse accepts and how the parsed versions compare.
 */
#include "tarn/platform/semver.hpp"

#include <gtest/gtest.h>

namespace tarn {
namespace {

// Leading zeros are refused both in the core ("01.0.0") and in a numeric pre-release part
// ("1.0.0-01").
TEST(Semver, ParsesOnlyWholeValidVersions) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"0.2.25", true},      {"1.0.0-alpha.1", true}, {"1.0.0+build.5", true}, {"1.0.0-rc.1+b", true},
      {"1.0", false},        {"v1.0.0", false},       {"01.0.0", false},       {"1.0.0-", false},
      {"1.0.0-01", false},   {"1.0.0 ", false},       {"", false},             {"1.0.0-a..b", false},
      {"1.2.3.4", false},    {"a.b.c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(semver_parse(c.text).has_value(), c.valid) << c.text;
}

TEST(Semver, OrdersByPrecedence) {
  const char* ascending[] = {"0.2.24", "0.2.25-alpha", "0.2.25-alpha.1", "0.2.25-alpha.beta", "0.2.25-beta.2",
                             "0.2.25-beta.11", "0.2.25-rc.1", "0.2.25", "0.2.26", "0.10.0", "1.0.0"};
  // Only neighbours are compared. "beta.2" before "beta.11" needs numeric parts compared as
  // numbers, since as text "11" would come first.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = semver_parse(ascending[i]), b = semver_parse(ascending[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
  }
  // Build metadata takes no part in the comparison.
  EXPECT_EQ(*semver_parse("1.0.0+a"), *semver_parse("1.0.0+b"));
}

}  // namespace
}  // namespace tarn
