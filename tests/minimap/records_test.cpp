/*
 * Checks how map manifests are read from JSON, validated and written back, and which asset paths
 * yield a file name. Most tests walk a table of cases, each with its expected outcome, and print
 * the case's path or description when it fails. Reading and validating are tested separately: the
 * reader looks at the JSON's shape and number range, while validation looks at layer ids, paths
 * and the presence of a base layer. The writing tests tie the two directions together by feeding
 * written text back to the reader. No test needs files, a network or state left by another.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "tarn/minimap/records.hpp"

namespace tarn::minimap {
namespace {

struct NameCase {
  std::string path;
  // The name expected back, byte for byte as it stands in the path with case and percent signs
  // kept, or nullopt when the path must be refused.
  std::optional<std::string> name;
};

// Needs a length of at least 4, since the subtraction is unsigned and would wrap below that. For
// 128 it gives 124 letters plus the four characters of ".png".
std::string name_of_length(std::size_t length) {
  std::string stem(length - 4, 'a');
  return stem + ".png";
}

TEST(MinimapFileName, AdmitsOnlyPlainImageNames) {
  using namespace std::string_literals;
  // Several neighbours mark where a rule stops: COM1 is a refused device name but COM0 is not, and
  // "con.png" is refused while "CON.x.png" passes. The s suffix on the NUL cases keeps the whole
  // string; as a plain literal, "a\0b.png" would end at the "a" and be refused for the wrong
  // reason. The literals split after a hex escape stop the following "b" from being read as
  // another hex digit.
  const NameCase cases[] = {
      {"/assets/map/gateway-20260809v1.webp", "gateway-20260809v1.webp"},
      {"/assets/map/a.png", "a.png"},
      {"/assets/map/Map.PNG", "Map.PNG"},
      {"/assets/map/Map.JpEg", "Map.JpEg"},
      {"/assets/map/x.svg", "x.svg"},
      {"/assets/map/x.jpg", "x.jpg"},
      {"/assets/map/water.v2.png", "water.v2.png"},
      {"/assets/map/with blank.png", "with blank.png"},
      {"/assets/map/per%2fcent.png", "per%2fcent.png"},
      {"/assets/map/Käse.png", "Käse.png"},
      {"/assets/map/COM0.png", "COM0.png"},
      {"/assets/map/LPT0.png", "LPT0.png"},
      {"/assets/map/CONSOLE.png", "CONSOLE.png"},
      {"/assets/map/CON.x.png", "CON.x.png"},
      {"/assets/map/" + name_of_length(128), name_of_length(128)},
      // refused
      {"/assets/map/" + name_of_length(129), std::nullopt},
      {"/assets/map/", std::nullopt},
      {"/assets/ma/a.png", std::nullopt},
      {"/Assets/map/a.png", std::nullopt},
      {"assets/map/a.png", std::nullopt},
      {"/assets/map/..", std::nullopt},
      {"/assets/map/../a.png", std::nullopt},
      {"/assets/map/a..png", std::nullopt},
      {"/assets/map/..%2fa.png", std::nullopt},
      {"/assets/map/a/b.png", std::nullopt},
      {"/assets/map/a\\b.png", std::nullopt},
      {"/assets/map/c:a.png", std::nullopt},
      {"/assets/map/a?.png", std::nullopt},
      {"/assets/map/a#.png", std::nullopt},
      {"/assets/map/a*.png", std::nullopt},
      {"/assets/map/a<.png", std::nullopt},
      {"/assets/map/a>.png", std::nullopt},
      {"/assets/map/a|.png", std::nullopt},
      {"/assets/map/a\".png", std::nullopt},
      {"/assets/map/.hidden.png", std::nullopt},
      {"/assets/map/a.png.", std::nullopt},
      {"/assets/map/a.png ", std::nullopt},
      {"/assets/map/a.gif", std::nullopt},
      {"/assets/map/png", std::nullopt},
      {"/assets/map/map-manifest.json", std::nullopt},
      {"/assets/map/a.png.part", std::nullopt},
      {"/assets/map/con.png", std::nullopt},
      {"/assets/map/Com1.png", std::nullopt},
      {"/assets/map/lpt9.svg", std::nullopt},
      {"/assets/map/NUL.webp", std::nullopt},
      {"/assets/map/aux.jpg", std::nullopt},
      {"/assets/map/prn.jpeg", std::nullopt},
      // control characters and NUL: a NUL would cut the name on its way to the file system
      {"/assets/map/map-manifest.json\0.png"s, std::nullopt},
      {"/assets/map/a\0b.png"s, std::nullopt},
      {"/assets/map/a\nb.png", std::nullopt},
      {"/assets/map/a\tb.png", std::nullopt},
      {"/assets/map/a\x7f" "b.png", std::nullopt},
      {"/assets/map/a\xc2\x85" "b.png", std::nullopt},  // U+0085, a C1 control
      {"/assets/map/a\xff" "b.png", std::nullopt},      // not UTF-8
      {"/assets/map/a\xc0\xaf" "b.png", std::nullopt},  // overlong "/"
  };
  for (const auto& c : cases) {
    // Comparing optionals checks refusal and name at once: an admitted path that should be refused
    // fails just as a wrong name does.
    EXPECT_EQ(map_asset_file_name(c.path), c.name) << "path: " << c.path;
  }
  // The prefix has 12 characters, so the longest admitted path has 12 + 128 = 140.
  EXPECT_EQ(std::string("/assets/map/" + name_of_length(128)).size(), 140u);
}

// Alt text, opacity and label are fixed, so only the id and the path can decide the outcome of a
// validation case.
MapAssetLayer layer(std::string id, std::string path) { return {std::move(id), std::move(path), "alt", 1.0f, "label"}; }

struct ValidationCase {
  const char* what;
  MapManifest manifest;
  // The exact message expected, or nullopt when the manifest must pass.
  std::optional<std::string> error;
};

TEST(MinimapValidation, FirstFailureDecides) {
  // The order of the checks shows where a manifest breaks two rules. An empty one also lacks a
  // base layer but reports "no layers", and the lone "w" layer with a .gif path reports the bad
  // layer, not the missing base. Ids are compared with case, so "Base" does not count as the base
  // layer.
  const ValidationCase cases[] = {
      {"valid", {{layer("base", "/assets/map/b.png"), layer("w", "/assets/map/w.svg")}}, std::nullopt},
      {"shared path is fine", {{layer("base", "/assets/map/b.png"), layer("w", "/assets/map/b.png")}}, std::nullopt},
      {"empty", {}, "map manifest has no layers"},
      {"empty id", {{layer("base", "/assets/map/b.png"), layer("", "/assets/map/x.png")}}, "invalid map layer "},
      {"duplicate id names the second",
       {{layer("base", "/assets/map/b.png"), layer("w", "/assets/map/w.png"), layer("w", "/assets/map/v.png")}},
       "invalid map layer w"},
      {"hostile path", {{layer("base", "/assets/map/b.png"), layer("evil", "/assets/map/../x.png")}},
       "invalid map layer evil"},
      {"bad layer before missing base", {{layer("w", "/assets/map/x.gif")}}, "invalid map layer w"},
      {"Base is not base", {{layer("Base", "/assets/map/b.png")}}, "map manifest has no base layer"},
  };
  for (const auto& c : cases) {
    auto result = validate_map_manifest(c.manifest);
    if (c.error) {
      // This has to be a fatal check, because the next line reads the error, which exists only
      // when validation failed.
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(result) << c.what << ": " << result.error();
      // Validation hands the manifest back unchanged, with its layers in the same order.
      EXPECT_EQ(*result, c.manifest) << c.what;
    }
  }
}

TEST(MinimapManifestReading, AcceptsTheTwoFormsAndRefusesTheRest) {
  // One complete layer, spliced into the cases below. Its opacity of 0.5 is exact in binary, so
  // the later comparison with 0.5f involves no rounding.
  const std::string one = R"({"id":"base","path":"/assets/map/b.png","alt":"A","opacity":0.5,"label":"L"})";
  struct Case {
    const char* what;
    std::string text;
    bool reads;
  };
  // Both the manifest and a layer may be an object or an array of their fields in order. The
  // manifest has a single field, so its array form is a one-element array around the layer list,
  // hence the double brackets; a second element refuses it. A layer array needs exactly five
  // elements. Unknown members are ignored even when repeated, but repeating a known one refuses
  // the text.
  const Case cases[] = {
      {"object form", R"({"layers":[)" + one + "]}", true},
      {"members in any order, extra members",
       R"({"x":1,"layers":[{"label":"L","opacity":0.5,"alt":"A","path":"/assets/map/b.png","id":"base","z":[]}]})",
       true},
      {"array form", "[[" + one + "]]", true},
      {"layer as five-element array", R"({"layers":[["base","/assets/map/b.png","A",0.5,"L"]]})", true},
      {"blanks around", " \t\r\n{\"layers\":[" + one + "]}\n ", true},
      {"repeated unknown member is ignored", R"({"x":1,"x":2,"layers":[)" + one + "]}", true},
      {"layer array of four", R"({"layers":[["base","/assets/map/b.png","A",0.5]]})", false},
      {"layer array of six", R"({"layers":[["base","/assets/map/b.png","A",0.5,"L","x"]]})", false},
      {"missing layers", R"({"x":[]})", false},
      {"repeated layers", R"({"layers":[],"layers":[)" + one + "]}", false},
      {"repeated layer member",
       R"({"layers":[{"id":"base","id":"x","path":"/assets/map/b.png","alt":"A","opacity":1,"label":"L"}]})", false},
      {"missing label", R"({"layers":[{"id":"base","path":"/assets/map/b.png","alt":"A","opacity":1}]})", false},
      {"null alt", R"({"layers":[{"id":"base","path":"/assets/map/b.png","alt":null,"opacity":1,"label":"L"}]})",
       false},
      {"opacity as text",
       R"({"layers":[{"id":"base","path":"/assets/map/b.png","alt":"A","opacity":"1","label":"L"}]})", false},
      {"one bad layer refuses all", R"({"layers":[)" + one + R"(,{"id":"w"}]})", false},
      {"array of two", "[[" + one + "],[]]", false},
      {"null", "null", false},
      {"number", "3", false},
      {"text", R"("layers")", false},
      {"trailing garbage", R"({"layers":[]} x)", false},
      {"not JSON", "{", false},
  };
  for (const auto& c : cases) {
    auto result = map_manifest_from_text(c.text);
    EXPECT_EQ(result.has_value(), c.reads) << c.what;
    // The check above is not fatal, so a case that wrongly fails to read must be skipped here
    // before its result is used; the remaining cases still run.
    if (c.reads && result) {
      ASSERT_EQ(result->layers.size(), 1u) << c.what;
      EXPECT_EQ(result->layers[0], (MapAssetLayer{"base", "/assets/map/b.png", "A", 0.5f, "L"})) << c.what;
    }
  }
}

TEST(MinimapManifestReading, OpacityIsTheNearestFloatAndBeyondTheFloatRangeRefusesTheManifest) {
  // Returns NaN when the manifest does not read. NaN equals nothing, so the caller's comparison
  // fails as well and no missing result is used. A fatal assertion would not compile here, since
  // it returns without a value.
  auto read = [](std::string opacity) {
    auto m = map_manifest_from_text(R"({"layers":[["base","/assets/map/b.png","A",)" + opacity + R"(,"L"]]})");
    EXPECT_TRUE(m) << opacity;
    return m ? m->layers[0].opacity : std::numeric_limits<float>::quiet_NaN();
  };
  // Reading does not confine opacity to the range 0 to 1: 2 and -3 come through as they are.
  EXPECT_EQ(read("2"), 2.0f);
  EXPECT_EQ(read("-3"), -3.0f);
  EXPECT_EQ(read("0.8"), 0.8f);
  // This is 2^64 - 1, too large for a signed 64-bit integer. Both sides round to 2^64, the nearest
  // float.
  EXPECT_EQ(read("18446744073709551615"), 18446744073709551615.0f);
  // Rounds to the largest float. The 3.4028236e38 refused below lies just past the midpoint
  // between that float and 2^128, so it would round to infinity.
  EXPECT_EQ(read("3.4028234e38"), std::numeric_limits<float>::max());
  EXPECT_EQ(read("-3.4028234e38"), -std::numeric_limits<float>::max());

  // A number that would become an infinity refuses the whole manifest, from text and from a value
  // (beyond the double range the text is not read at all), so nothing is ever cached that cannot
  // be read back.
  for (const char* opacity : {"1e39", "-1e39", "3.4028236e38", "1e400", "-1e400"}) {
    std::string text = R"({"layers":[{"id":"base","path":"/assets/map/b.png","alt":"A","opacity":)" +
                       std::string(opacity) + R"(,"label":"L"}]})";
    EXPECT_FALSE(map_manifest_from_text(text)) << opacity;
    // Values such as 1e39 fit a double and so reach the second reader, which must apply the float
    // limit itself.
    if (auto value = json_from_slice<Json>(text)) {
      EXPECT_FALSE(map_manifest_from_value(*value)) << opacity;
    }
  }
}

TEST(MinimapManifestReading, NestingBeyondTheReadersLimitIsRefused) {
  const std::string layer = R"(["base","/assets/map/b.png","A",1,"L"])";
  auto wrapped = [&](std::size_t extra) {  // the layer's array at depth 3, inside `extra` more levels
    return std::string(extra, '[') + "{\"layers\":[" + layer + "]}" + std::string(extra, ']');
  };
  // {"layers":[...]} inside one-element arrays reads only at the top, so wrap the extra depth into
  // an ignored member instead.
  auto with_member = [&](std::size_t depth) {
    // The object is level 1, so `depth` brackets reach level depth + 1: 63 gives 64 levels, which
    // reads, and 64 gives 65, which does not. The brackets sit in an ignored member, so the limit
    // counts skipped content too.
    return R"({"layers":[)" + layer + R"(],"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(map_manifest_from_text(with_member(63)));  // 64 levels with the object
  auto deep = map_manifest_from_text(with_member(64));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "JSON nested deeper than 64 levels");
  // Input this deep must come back as an ordinary failure; a reader that recursed once per level
  // without a bound could exhaust the stack.
  EXPECT_FALSE(map_manifest_from_text(wrapped(100000)));
}

TEST(MinimapManifestWriting, CompactInFieldOrderWithShortOpacity) {
  // Opacity is written with the shortest digits that give the same float back, and a whole number
  // keeps its ".0". Widening 0.8f to a double first would print 0.800000011920929 instead.
  EXPECT_EQ(map_manifest_to_json(builtin_map_manifest()),
            R"({"layers":[)"
            R"({"id":"base","path":"/assets/map/gateway-20260809v1.webp","alt":"Gateway map","opacity":1.0,"label":"Base map"},)"
            R"({"id":"water","path":"/assets/map/WaterMap-v3.webp","alt":"Water","opacity":0.8,"label":"Water"},)"
            R"({"id":"waterNames","path":"/assets/map/WaterNames-v2.svg","alt":"Water names","opacity":0.9,"label":"Water names"},)"
            R"({"id":"locationNames","path":"/assets/map/LocationNames-v2.svg","alt":"Region names","opacity":0.95,"label":"Region names"}]})");

  // Written and read back: the same manifest, every opacity bit for bit.
  MapManifest odd{{{"base", "/assets/map/b.png", "q\"uote\n", 0.1f, "é"},
                   {"w", "/assets/map/w.png", "", 3.4028234e38f, ""},
                   {"t", "/assets/map/t.png", "", 1e-45f, ""}}};
  // The manifest covers escaped characters, non-ASCII text, empty strings and both ends of the
  // float range: 1e-45f rounds to the smallest positive float, about 1.4e-45.
  auto back = map_manifest_from_text(map_manifest_to_json(odd));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, odd);

  // An infinite opacity is written as null, which no longer reads.
  MapManifest infinite{{{"base", "/assets/map/b.png", "", std::numeric_limits<float>::infinity(), ""}}};
  std::string text = map_manifest_to_json(infinite);
  EXPECT_NE(text.find(R"("opacity":null)"), std::string::npos);
  EXPECT_FALSE(map_manifest_from_text(text));
}

TEST(MinimapStatusWriting, MembersInFieldOrder) {
  MapAssetsStatus status;
  status.ready = false;
  status.paths["base"] = "http://127.0.0.1:4242/b.png";
  // Layer "w" has failed, yet it stays in the layer list; it is named in `failed` and has no entry
  // in `paths`.
  status.layers = {{"base", "/assets/map/b.png", "A", 0.8f, "L"}, {"w", "/assets/map/w.png", "W", 1.0f, "W"}};
  status.failed = {"w"};
  EXPECT_EQ(map_assets_status_to_json(status),
            R"({"ready":false,"paths":{"base":"http://127.0.0.1:4242/b.png"},"layers":[)"
            R"({"id":"base","path":"/assets/map/b.png","alt":"A","opacity":0.8,"label":"L"},)"
            R"({"id":"w","path":"/assets/map/w.png","alt":"W","opacity":1.0,"label":"W"}],"failed":["w"]})");
}

TEST(MinimapBuiltinManifest, WouldPassValidation) {
  auto manifest = builtin_map_manifest();
  // Fatal, because the next line indexes the second layer.
  ASSERT_EQ(manifest.layers.size(), 4u);
  EXPECT_EQ(manifest.layers[1].opacity, 0.8f);
  // The built-in manifest has to meet the same rules as any other: distinct, non-empty ids,
  // admitted image names and a layer called "base".
  EXPECT_TRUE(validate_map_manifest(manifest));
}

}  // namespace
}  // namespace tarn::minimap
