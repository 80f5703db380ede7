// The map manifest and its layer records: reading, writing, validation, the built-in manifest and
// the layer file-name rule that decides which names may touch the map cache directory.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/platform/json.hpp"
#include "tarn/platform/result.hpp"

namespace tarn::minimap {

// Every layer path starts with this; the rest is the layer's file name.
inline constexpr std::string_view kMapAssetPrefix = "/assets/map/";
inline constexpr std::size_t kMapAssetPathMin = 13;
inline constexpr std::size_t kMapAssetPathMax = 140;

struct MapAssetLayer {
  std::string id;
  std::string path;
  std::string alt;
  float opacity = 1.0f;
  std::string label;

  bool operator==(const MapAssetLayer&) const = default;
};

struct MapManifest {
  std::vector<MapAssetLayer> layers;

  bool operator==(const MapManifest&) const = default;
};

struct MapAssetsStatus {
  bool ready = false;
  std::map<std::string, std::string> paths;  // layer id -> loopback URL of its cached file
  std::vector<MapAssetLayer> layers;
  std::vector<std::string> failed;
};

// The layer file-name rule: the file name (the path's tail after the prefix, unchanged) or none.
// Refuses separators, traversal, Windows device names, non-image extensions, every control
// character (NUL included) and text that is not UTF-8.
std::optional<std::string> map_asset_file_name(std::string_view path);

// The manifest unchanged, or "map manifest has no layers" / "invalid map layer {id}" /
// "map manifest has no base layer".
Result<MapManifest> validate_map_manifest(MapManifest manifest);

MapManifest builtin_map_manifest();

// Reads the object form {"layers":[…]} or the one-element array form [[…]]; layers as objects or
// as five-element arrays [id, path, alt, opacity, label]. Any unreadable layer refuses the whole,
// among them one whose opacity lies beyond the 32-bit float range: every manifest that reads can
// be cached and read back.
Result<MapManifest> map_manifest_from_value(const Json& value);
// As above from JSON text; also refuses a repeated "layers" member or a repeated layer member.
Result<MapManifest> map_manifest_from_text(std::string_view text);

// Compact JSON in field order; opacity as the shortest decimal of the 32-bit value, null when
// not finite.
Json map_manifest_to_value(const MapManifest& manifest);
std::string map_manifest_to_json(const MapManifest& manifest);
Json map_assets_status_to_value(const MapAssetsStatus& status);
std::string map_assets_status_to_json(const MapAssetsStatus& status);

}  // namespace tarn::minimap
