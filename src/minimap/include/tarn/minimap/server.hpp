// The loopback map asset server: serves the cached layer images to the page on 127.0.0.1 with a
// port chosen at start, only to requests naming exactly that address and port in their Host
// header, and only under names that the layer file-name rule admits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "tarn/platform/http_server.hpp"
#include "tarn/platform/result.hpp"

namespace tarn::minimap {

// The map server's bounds are those of the loopback HTTP server it runs on.
using MapAssetServerLimits = platform::HttpServerLimits;

// The HTTP server reads every connection on one event-driven thread, so a client that trickles
// its head or never reads its answer holds up nobody; the serving thread answers one complete
// request after another.
class MapAssetServer {
 public:
  // Binds 127.0.0.1:0. Error: "failed to bind map asset server: …".
  static Result<std::unique_ptr<MapAssetServer>> bind(std::filesystem::path cache_dir,
                                                      MapAssetServerLimits limits = {});
  ~MapAssetServer();
  MapAssetServer(const MapAssetServer&) = delete;
  MapAssetServer& operator=(const MapAssetServer&) = delete;

  std::uint16_t port() const { return http_->port(); }
  // "127.0.0.1:{port}": the only Host value answered.
  const std::string& expected_host() const { return expected_host_; }

  // serve_map_assets: the server loop; returns after stop() or when the server fails.
  void serve();
  // Closes the server and makes serve() return (from any thread).
  void stop();

 private:
  MapAssetServer(std::unique_ptr<platform::HttpServer> http, std::filesystem::path dir);
  platform::ServerResponse answer(const platform::ServerRequest& request) const;
  std::unique_ptr<platform::HttpServer> http_;
  std::string expected_host_;
  std::filesystem::path cache_dir_;
};

// Binds the server and starts its thread; the server runs for the life of the process and is
// stopped at exit, before the state it uses is destroyed.
// Errors: "failed to bind map asset server: …", "failed to spawn thread: …".
Result<std::uint16_t> start_map_asset_server(const std::filesystem::path& cache_dir);

// The Content-Type of a served file by its extension (case-sensitive).
std::string_view map_asset_content_type(std::string_view file_name);

}  // namespace tarn::minimap
