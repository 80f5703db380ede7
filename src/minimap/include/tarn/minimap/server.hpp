// The loopback map asset server: serves the cached layer images to the page on 127.0.0.1 with a
// port chosen at start, only to requests naming exactly that address and port in their Host
// header, and only under names that the layer file-name rule admits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "tarn/platform/result.hpp"

namespace tarn::minimap {

struct MapAssetServerLimits {
  // A request head larger than this is answered 431 and the connection closed.
  std::size_t max_head_bytes = 16 * 1024;
  // A connection must deliver a complete request head within this time of being accepted or of
  // its previous answer having been sent; otherwise it is closed.
  std::chrono::milliseconds head_timeout{10'000};
  // An answer whose reader takes nothing for this long is abandoned.
  std::chrono::milliseconds send_stall_timeout{30'000};
  // Connections beyond this wait in the listen queue.
  std::size_t max_connections = 256;
};

// One thread answers every connection: reads are non-blocking and bounded, so a client that
// never finishes its head, or never reads its answer, holds up nobody else.
class MapAssetServer {
 public:
  // Binds 127.0.0.1:0. Error: "failed to bind map asset server: …".
  static Result<std::unique_ptr<MapAssetServer>> bind(std::filesystem::path cache_dir,
                                                      MapAssetServerLimits limits = {});
  ~MapAssetServer();
  MapAssetServer(const MapAssetServer&) = delete;
  MapAssetServer& operator=(const MapAssetServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:{port}": the only Host value answered.
  const std::string& expected_host() const { return expected_host_; }

  // serve_map_assets: the server loop; returns after stop() or when the listener fails.
  void serve();
  // Asks serve() to return (from any thread).
  void stop();

 private:
  MapAssetServer(int listener, int wake, std::uint16_t port, std::filesystem::path dir, MapAssetServerLimits limits);
  struct Loop;
  int listener_;
  int wake_;
  std::uint16_t port_;
  std::string expected_host_;
  std::filesystem::path cache_dir_;
  MapAssetServerLimits limits_;
  std::atomic<bool> stopping_{false};
};

// Binds the server and starts its thread; the server runs for the life of the process.
// Errors: "failed to bind map asset server: …", "failed to spawn thread: …".
Result<std::uint16_t> start_map_asset_server(const std::filesystem::path& cache_dir);

// The Content-Type of a served file by its extension (case-sensitive).
std::string_view map_asset_content_type(std::string_view file_name);

}  // namespace tarn::minimap
