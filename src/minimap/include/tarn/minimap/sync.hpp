// Map asset synchronisation: picks the manifest (the service's, the cached one or the built-in
// one), keeps a copy of every layer image in the map cache directory and answers which layers
// the loopback asset server can serve.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "tarn/minimap/records.hpp"
#include "tarn/platform/app.hpp"
#include "tarn/platform/http.hpp"
#include "tarn/platform/json.hpp"
#include "tarn/platform/result.hpp"

namespace tarn::minimap {

// MAP_DOWNLOAD_CAP: the largest layer body accepted.
inline constexpr std::uint64_t kMapDownloadCap = 67'108'864;
inline constexpr std::string_view kMapManifestPath = "/api/map/assets";
inline constexpr std::string_view kMapManifestFile = "map-manifest.json";
// A layer's HEAD request ends after 20 s; its GET once it moves less than 16 KiB a second for
// 20 s (a stall or a trickle), and in any case once it has taken longer than 30 s plus its declared
// size (the size cap when it declares none) at 16 KiB a second: a rate over the whole transfer,
// which bursts cannot fake. The whole synchronisation ends after 15 minutes: a layer still coming
// in is cut off and those not yet tried are not requested (their older copies are offered).
inline constexpr std::chrono::milliseconds kMapHeadTimeout{20'000};
inline constexpr platform::HttpRequest::MinimumRate kMapLayerMinRate{16 * 1024, std::chrono::seconds(20)};
inline constexpr std::uint64_t kMapLayerFloorRate = 16 * 1024;
inline constexpr std::chrono::milliseconds kMapLayerAllowance{30'000};
inline constexpr std::chrono::milliseconds kMapSyncLimit{15 * 60'000};

// Where and how one synchronisation reaches the service.
struct MapSyncSite {
  std::shared_ptr<platform::HttpClient> client;  // HTTP_CLIENT
  std::string base_url;                    // without a trailing slash
  platform::HttpHeaders identification;    // sent on the manifest request only
  std::uint64_t download_cap = kMapDownloadCap;
  // How long a layer's requests may hold the run (and MAP_SYNC_LOCK): a HEAD at most
  // `head_timeout`; a GET until it moves less than `layer_min_rate` over its window, so that a
  // stalled or trickling download ends and the older copy, if any, is offered.
  std::chrono::milliseconds head_timeout = kMapHeadTimeout;
  platform::HttpRequest::MinimumRate layer_min_rate = kMapLayerMinRate;
  // A GET's deadline: `layer_allowance` plus its declared size at `layer_floor_rate` bytes a
  // second; the whole run's, `sync_limit`. Past either, the download is cut off as interrupted.
  std::uint64_t layer_floor_rate = kMapLayerFloorRate;
  std::chrono::milliseconds layer_allowance = kMapLayerAllowance;
  std::chrono::milliseconds sync_limit = kMapSyncLimit;
  // Called once a temporary file is completely written, just before it is moved into place.
  std::function<void(const std::filesystem::path& part)> before_rename;
};

// The process's site: the account code's HTTP_CLIENT, service base URL and client identification
// headers (so a replacement made there for tests or a development service applies here too).
MapSyncSite default_map_sync_site();

// The application's cache folder plus "map", made with all missing parents on every call.
Result<std::filesystem::path> map_cache_dir(platform::App& app);

// "http://127.0.0.1:{port}/{name}"
std::string map_loopback_url(std::uint16_t port, std::string_view file_name);

// One whole synchronisation. Fails only without a cache directory or before the asset server's
// port is recorded; everything else is reported per layer. One runs at a time: a call made while
// one runs sends nothing of its own and is answered with that run's status when it ends.
Result<MapAssetsStatus> sync_map_assets(platform::App& app, const MapSyncSite& site);
Result<MapAssetsStatus> sync_map_assets(platform::App& app);

// The command: the status as JSON (member order of the record), or the error text.
Result<Json> ensure_map_assets(platform::App& app);
Result<Json> ensure_map_assets(platform::App& app, const MapSyncSite& site);

// What the cache holds now, without the network and without waiting for a run: the cached
// manifest (the built-in one when it is missing or unusable), a loopback address for each of its
// layers whose file is there, the others failed. Fails as a synchronisation does without a cache
// directory or an asset server; writes no line.
Result<MapAssetsStatus> cached_map_assets_status(platform::App& app);
// The command: that status as JSON, or the error text.
Result<Json> cached_map_assets(platform::App& app);

// The start-up task: one synchronisation; its status is dropped, a failure is logged.
void map_startup_refresh(platform::AppHandle app);

}  // namespace tarn::minimap
