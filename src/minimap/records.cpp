/*
 * Turns map manifest JSON into records and back, and decides which layer paths name an acceptable
 * cache file. Text passes a depth check, then a parse watched for repeated members, then
 * map_manifest_from_value, which converts the layers in order and stops at the first that does not
 * read. Reading checks only shape, types and the opacity range; ids, the base layer and file names
 * are checked by the separate validate_map_manifest. Writing builds a Json value first and makes
 * text from it, and the manifest and the status share one layer form. No state is kept between
 * calls.
 */
#include "tarn/minimap/records.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "tarn/platform/text.hpp"

namespace tarn::minimap {

namespace {

// Decodes one UTF-8 character at `at`; nullopt for malformed, overlong or surrogate sequences.
std::optional<char32_t> next_utf8(std::string_view text, std::size_t& at) {
  // The cast matters where char is signed: a byte such as 0xC3 would otherwise come out negative
  // and pass for ASCII. The caller must pass `at` below the text size, as the first byte is read
  // unchecked.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) {
    ++at;
    return lead;
  }
  std::size_t length;
  char32_t cp;
  char32_t minimum;
  // The lead byte gives the length, the top bits of the character and the smallest value that
  // length may carry. For C3 A9, cp starts as 3 and becomes (3 << 6) | 0x29 = 0xE9. A stray
  // continuation byte (0x80 to 0xBF) matches no branch and is refused.
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  // Must come before the loop, which would otherwise read past the end when the text stops in the
  // middle of a character.
  if (at + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    unsigned char next = byte(at + i);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (next & 0x3F);
  }
  // The minimum catches overlong forms: C0 AF decodes to 0x2F, a slash, but lies below 0x80 and is
  // refused.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  // `at` moves only on success, so after a failure it still points at the bad character's lead
  // byte.
  at += length;
  return cp;
}

// Covers 0x80 to 0x9F as well, which UTF-8 writes as two bytes (C2 80 to C2 9F), so the test needs
// decoded characters and not single bytes.
bool is_control(char32_t cp) { return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F); }

bool is_forbidden(char32_t cp) {
  switch (cp) {
    case '/': case '\\': case ':': case '?': case '#': case '*': case '<': case '>': case '|': case '"':
      return true;
    default:
      return false;
  }
}

bool is_device_name(std::string_view stem) {
  // Nothing here is destroyed at exit: a static first made after the asset server started would be
  // destroyed before exit stops the server, while its thread may still ask.
  static constexpr std::string_view kDevices[] = {"CON", "PRN", "AUX", "NUL"};
  static constexpr std::string_view kNumbered[] = {"COM", "LPT"};
  // Upper-casing makes the match ignore ASCII case. `name` is a view into `upper`, which therefore
  // has to outlive it.
  const std::string upper = ascii_upper(stem);
  const std::string_view name = upper;
  for (std::string_view device : kDevices)
    if (name == device) return true;
  // Exactly one digit from 1 to 9 must follow: "com1" matches, "com10" and "com0" do not.
  for (std::string_view device : kNumbered)
    if (name.size() == 4 && name.starts_with(device) && name[3] >= '1' && name[3] <= '9') return true;
  return false;
}

// The nearest 32-bit float, or none when the number lies beyond the 32-bit range (it would become
// an infinity, which the cache file cannot carry and so could not read back).
std::optional<float> nearest_float(const Json& number) {
  // Integers need no range check: the largest 64-bit value, about 1.8e19, is far inside the float
  // range.
  if (number.is_number_unsigned()) return static_cast<float>(number.get<std::uint64_t>());
  if (number.is_number_integer()) return static_cast<float>(number.get<std::int64_t>());
  double value = number.get<double>();
  // Largest double that still rounds to the largest float (its half-way point rounds up).
  constexpr double kRoundsToInfinity = 3.4028235677973366e38;
  if (!std::isfinite(value) || std::fabs(value) >= kRoundsToInfinity) return std::nullopt;
  return static_cast<float>(value);
}

Json opacity_value(float opacity) {
  // A null written here does not read back, since layer_from_value accepts only a number.
  // Opacities that came through nearest_float are finite and never take this branch.
  if (!std::isfinite(opacity)) return nullptr;
  // The shortest decimal of the 32-bit value, carried as the double it reads as, which the JSON
  // writer prints back as the same short decimal (0.8, not 0.800000011920929).
  std::array<char, 64> buffer{};
  auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), opacity);
  double value = 0;
  std::from_chars(buffer.data(), written.ptr, value);
  return value;
}

Result<std::string> text_member(const Json& value, std::string_view what) {
  if (!value.is_string()) return fail(std::string("invalid type for ") + std::string(what) + ", expected a string");
  return value.get<std::string>();
}

Result<MapAssetLayer> layer_from_value(const Json& value) {
  // Pointers into `value`, filled from either form in the order of kNames, so the checks below
  // serve both. The indexes used there depend on that order.
  const Json* fields[5] = {};
  static constexpr std::array<std::string_view, 5> kNames = {"id", "path", "alt", "opacity", "label"};
  if (value.is_object()) {
    // Members with other names are never looked at and so do no harm, while the array form must
    // have exactly five elements.
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      auto found = value.find(std::string(kNames[i]));
      if (found == value.end()) return fail("missing field `" + std::string(kNames[i]) + "`");
      fields[i] = &*found;
    }
  } else if (value.is_array()) {
    if (value.size() != 5) return fail("invalid length " + std::to_string(value.size()) + ", expected 5 elements");
    for (std::size_t i = 0; i < 5; ++i) fields[i] = &value[i];
  } else {
    return fail("invalid type, expected a map layer");
  }
  MapAssetLayer layer;
  auto id = text_member(*fields[0], "id");
  if (!id) return fail(id.error());
  auto path = text_member(*fields[1], "path");
  if (!path) return fail(path.error());
  auto alt = text_member(*fields[2], "alt");
  if (!alt) return fail(alt.error());
  if (!fields[3]->is_number()) return fail("invalid type for opacity, expected a number");
  auto opacity = nearest_float(*fields[3]);
  if (!opacity) return fail("invalid value for opacity, expected a number within the 32-bit float range");
  auto label = text_member(*fields[4], "label");
  if (!label) return fail(label.error());
  layer.id = std::move(*id);
  layer.path = std::move(*path);
  layer.alt = std::move(*alt);
  layer.opacity = *opacity;
  layer.label = std::move(*label);
  return layer;
}

// Watches the parse for members that the reader must see only once: "layers" in the manifest
// object and the five members of each layer object. Other repeated members are ignored, as
// other members are.
class RepeatWatch {
 public:
  bool on_event(nlohmann::detail::parse_event_t event, const Json& parsed) {
    using E = nlohmann::detail::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start: {
        // The role follows from the parent frame. In {"layers":[{"id":…}]} the frames become
        // manifest_object, layers, layer; in [[{…}]] they become manifest_array, layers, layer. A
        // layer written as an array gets `other`, as it has no member names to repeat.
        Role role = Role::other;
        bool object = event == E::object_start;
        if (frames_.empty()) {
          role = object ? Role::manifest_object : Role::manifest_array;
        } else {
          Frame& parent = frames_.back();
          if (!object && parent.role == Role::manifest_array) role = Role::layers;
          if (!object && parent.role == Role::manifest_object && parent.last_key == "layers") role = Role::layers;
          if (object && parent.role == Role::layers) role = Role::layer;
        }
        frames_.push_back(Frame{role, {}, {}});
        break;
      }
      case E::object_end:
      case E::array_end:
        if (!frames_.empty()) frames_.pop_back();
        break;
      case E::key: {
        if (frames_.empty()) break;
        Frame& frame = frames_.back();
        // Remembered so that an array starting next can tell whether it is the value of "layers".
        frame.last_key = parsed.get<std::string>();
        bool watched = (frame.role == Role::manifest_object && frame.last_key == "layers") ||
                       (frame.role == Role::layer &&
                        (frame.last_key == "id" || frame.last_key == "path" || frame.last_key == "alt" ||
                         frame.last_key == "opacity" || frame.last_key == "label"));
        // A second insert of the same name fails and marks the repeat. The parse runs on, so with
        // several repeats the last one found is reported.
        if (watched && !frame.seen.insert(frame.last_key).second) repeated_ = frame.last_key;
        break;
      }
      case E::value:
        break;
    }
    // True tells the parser to keep the element; false would drop it from the result.
    return true;
  }
  const std::optional<std::string>& repeated() const { return repeated_; }

 private:
  enum class Role { manifest_object, manifest_array, layers, layer, other };
  struct Frame {
    Role role;
    std::string last_key;
    std::set<std::string> seen;
  };
  // One frame for each container still open, the innermost last.
  std::vector<Frame> frames_;
  std::optional<std::string> repeated_;
};

}  // namespace

// The length bounds leave a name of 1 to 128 bytes after the 12-byte prefix, so front() and back()
// below never meet an empty name.
std::optional<std::string> map_asset_file_name(std::string_view path) {
  if (path.size() < kMapAssetPathMin || path.size() > kMapAssetPathMax) return std::nullopt;
  if (!path.starts_with(kMapAssetPrefix)) return std::nullopt;
  std::string_view name = path.substr(kMapAssetPrefix.size());

  // Character by character, before anything else looks at the name: no separator or wildcard,
  // no control character (a NUL would cut the name short on its way to the file system), and
  // nothing that is not UTF-8.
  for (std::size_t at = 0; at < name.size();) {
    auto cp = next_utf8(name, at);
    if (!cp || is_forbidden(*cp) || is_control(*cp)) return std::nullopt;
  }
  if (name.find("..") != std::string_view::npos) return std::nullopt;
  if (name.front() == '.' || name.back() == '.' || name.back() == ' ') return std::nullopt;

  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  // Lower-cased for the comparison only: "Map.PNG" is admitted and returned with its case
  // unchanged.
  std::string extension = ascii_lower(name.substr(dot + 1));
  if (extension != "png" && extension != "jpg" && extension != "jpeg" && extension != "svg" && extension != "webp")
    return std::nullopt;
  // The stem is what precedes the last dot, so "con.png" is refused for "con".
  if (is_device_name(name.substr(0, dot))) return std::nullopt;
  return std::string(name);
}

Result<MapManifest> validate_map_manifest(MapManifest manifest) {
  if (manifest.layers.empty()) return fail("map manifest has no layers");
  // Views into the layers' own ids, so the layers must not change while the set is in use.
  std::set<std::string_view> ids;
  for (const auto& layer : manifest.layers) {
    // The first layer that fails is the one named; for a repeated id that is its second
    // occurrence.
    if (layer.id.empty() || !ids.insert(layer.id).second || !map_asset_file_name(layer.path))
      return fail("invalid map layer " + layer.id);
  }
  if (!ids.contains("base")) return fail("map manifest has no base layer");
  return manifest;
}

MapManifest builtin_map_manifest() {
  return MapManifest{{
      {"base", "/assets/map/gateway-20260809v1.webp", "Gateway map", 1.0f, "Base map"},
      {"water", "/assets/map/WaterMap-v3.webp", "Water", 0.8f, "Water"},
      {"waterNames", "/assets/map/WaterNames-v2.svg", "Water names", 0.9f, "Water names"},
      {"locationNames", "/assets/map/LocationNames-v2.svg", "Region names", 0.95f, "Region names"},
  }};
}

// An empty layers array reads without error here and is refused only by validate_map_manifest.
Result<MapManifest> map_manifest_from_value(const Json& value) {
  const Json* layers = nullptr;
  if (value.is_object()) {
    auto found = value.find("layers");
    if (found == value.end()) return fail("missing field `layers`");
    layers = &*found;
  } else if (value.is_array()) {
    if (value.size() != 1) return fail("invalid length " + std::to_string(value.size()) + ", expected 1 element");
    layers = &value[0];
  } else {
    return fail("invalid type, expected a map manifest");
  }
  if (!layers->is_array()) return fail("invalid type for layers, expected a sequence");
  MapManifest manifest;
  manifest.layers.reserve(layers->size());
  for (const auto& entry : *layers) {
    auto layer = layer_from_value(entry);
    if (!layer) return fail(layer.error());
    manifest.layers.push_back(std::move(*layer));
  }
  return manifest;
}

Result<MapManifest> map_manifest_from_text(std::string_view text) {
  if (auto too_deep = json_depth_error(text)) return fail(*too_deep);
  RepeatWatch watch;
  Json::parser_callback_t callback = [&watch](int, nlohmann::detail::parse_event_t event, Json& parsed) {
    return watch.on_event(event, parsed);
  };
  // With exceptions off, a syntax error gives a discarded value, tested before anything else uses
  // it.
  Json value = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail("not JSON");
  // Asked of the watch because the parsed object holds one member per name and no longer shows the
  // repeat.
  if (watch.repeated()) return fail("duplicate field `" + *watch.repeated() + "`");
  return map_manifest_from_value(value);
}

namespace {
Json layer_value(const MapAssetLayer& layer) {
  Json out = Json::object();
  out["id"] = layer.id;
  out["path"] = layer.path;
  out["alt"] = layer.alt;
  out["opacity"] = opacity_value(layer.opacity);
  out["label"] = layer.label;
  return out;
}

Json layers_value(const std::vector<MapAssetLayer>& layers) {
  Json out = Json::array();
  for (const auto& layer : layers) out.push_back(layer_value(layer));
  return out;
}
}  // namespace

Json map_manifest_to_value(const MapManifest& manifest) {
  Json out = Json::object();
  out["layers"] = layers_value(manifest.layers);
  return out;
}

std::string map_manifest_to_json(const MapManifest& manifest) { return json_to_string(map_manifest_to_value(manifest)); }

Json map_assets_status_to_value(const MapAssetsStatus& status) {
  Json out = Json::object();
  out["ready"] = status.ready;
  Json paths = Json::object();
  // The map yields its ids in sorted order, whatever the order of the layers. Without entries,
  // "paths" is still written, as an empty object.
  for (const auto& [id, url] : status.paths) paths[id] = url;
  out["paths"] = std::move(paths);
  out["layers"] = layers_value(status.layers);
  Json failed = Json::array();
  for (const auto& id : status.failed) failed.push_back(id);
  out["failed"] = std::move(failed);
  return out;
}

std::string map_assets_status_to_json(const MapAssetsStatus& status) {
  return json_to_string(map_assets_status_to_value(status));
}

}  // namespace tarn::minimap
