/*
 * Checks that JSON text nested more than 64 levels deep is refused by json_from_slice, for both
 * Json and SortedJson, and that json_depth_error gives the reason, or nothing when the depth is
 * allowed.
 */
#include <gtest/gtest.h>

#include "tarn/platform/json.hpp"

namespace tarn {
namespace {

std::string nested(std::size_t depth, std::string_view inside = "") {
  return std::string(depth, '[') + std::string(inside) + std::string(depth, ']');
}

TEST(JsonReader, RefusesNestingDeeperThanItsLimitWhereverItIs) {
  struct Case {
    const char* what;
    std::string text;
    bool reads;
  };
  // Depth is what is open at once, not a total: two closed branches of 63 inside one array reach
  // 64 and read, while 64 arrays inside an object make 65 and fail.
  const Case cases[] = {
      {"scalar", "7", true},
      {"arrays at the limit", nested(64), true},
      {"arrays one past the limit", nested(65), false},
      {"objects one past the limit", [] {
         // Builds 65 nested objects around the value 1.
         std::string s;
         for (int i = 0; i < 65; ++i) s += "{\"a\":";
         return s + "1" + std::string(65, '}');
       }(), false},
      {"deep inside a member of a shallow object", R"({"a":1,"b":)" + nested(64) + "}", false},
      {"after a closed deep branch", "[" + nested(63) + "," + nested(63) + "]", true},
      {"brackets inside strings do not count", "[\"" + std::string(500, '[') + "\\\"[[[\"]", true},
      {"a million levels", nested(1000000), false},
      {"malformed but shallow", "[1,", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(json_from_slice<Json>(c.text).has_value(), c.reads);
    EXPECT_EQ(json_from_slice<SortedJson>(c.text).has_value(), c.reads);
  }
  EXPECT_EQ(json_depth_error(nested(65)), "JSON nested deeper than 64 levels");
  EXPECT_EQ(json_depth_error(nested(64)), std::nullopt);
}

}  // namespace
}  // namespace tarn
