// Test fixtures for the map assets: PNG images, a scripted HTTP client, a plain-HTTP stand-in
// for the companion's web service on 127.0.0.1, and a temporary cache folder.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarn/platform/http.hpp"

namespace httplib {
class Server;
}

namespace tarn::minimap::fixture {

// A real PNG image (stored deflate blocks) of `width` × `height` pixels; `seed` varies the pixels.
std::string make_png(std::uint32_t width, std::uint32_t height, std::uint32_t seed);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// A fresh folder under the system's temporary folder, removed with its content at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct Recorded {
  std::string method;
  std::string path;
  platform::HttpHeaders headers;
  bool has_header(const std::string& name) const;
};

// An HttpClient whose answers a test scripts; records every request.
class ScriptedClient final : public platform::HttpClient {
 public:
  using Handler = std::function<Result<platform::HttpResponse>(const platform::HttpRequest&, const platform::HttpStream*)>;
  explicit ScriptedClient(Handler handler) : handler_(std::move(handler)) {}
  Result<platform::HttpResponse> execute(const platform::HttpRequest& request,
                                         const platform::HttpStream* stream) override;
  std::vector<platform::HttpRequest> requests();

  // Plays an answer through a stream the way a real client does: head, then chunks of `chunk`
  // bytes, stopping when a handler says so.
  static Result<platform::HttpResponse> stream_answer(const platform::HttpStream* stream, platform::HttpResponse head,
                                                      const std::string& body, std::size_t chunk = 65536);

 private:
  Handler handler_;
  std::mutex mutex_;
  std::vector<platform::HttpRequest> requests_;
};

// The web service's map endpoints over plain HTTP on 127.0.0.1.
class FakeMapService {
 public:
  FakeMapService();
  ~FakeMapService();
  void stop();
  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void set_manifest(int status, std::string body);
  // Layer files under "/assets/map/{name}", sent with a Content-Length, or chunked without one.
  void put_layer(const std::string& name, std::string bytes, bool chunked = false);
  // A layer sent with its Content-Length one byte every `pause`, or `burst` bytes at a time;
  // how many bytes of such layers went out so far.
  void trickle_layer(const std::string& name, std::string bytes, std::chrono::milliseconds pause,
                     std::size_t burst = 1);
  std::size_t trickled_bytes();
  // Manifest requests wait until release_manifest().
  void hold_manifest();
  void release_manifest();

  std::vector<Recorded> requests();
  void clear_requests();
  std::size_t count(const std::string& method, const std::string& path);
  bool wait_for(const std::string& method, const std::string& path, std::size_t n, std::chrono::milliseconds timeout);

 private:
  struct Layer {
    std::string bytes;
    bool chunked = false;
    std::chrono::milliseconds trickle{0};
    std::size_t burst = 1;
  };
  void record(const std::string& method, const std::string& path, platform::HttpHeaders headers);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  int manifest_status_ = 404;
  std::string manifest_body_;
  std::map<std::string, Layer> layers_;
  bool hold_ = false;
  std::vector<Recorded> requests_;
  std::shared_ptr<std::atomic<std::size_t>> trickled_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace tarn::minimap::fixture
