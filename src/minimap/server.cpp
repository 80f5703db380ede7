#include "tarn/minimap/server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tarn/minimap/records.hpp"
#include "tarn/platform/tasks.hpp"

namespace tarn::minimap {

namespace {

using platform::ServerRequest;
using platform::ServerResponse;

ServerResponse text(int status, std::string_view body) {
  ServerResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "text/plain; charset=UTF-8"}};
  response.body = body;
  return response;
}

// The requested name: the target up to "?" or "#", without leading slashes, never decoded.
std::string_view requested_name(std::string_view target) {
  auto cut = target.find_first_of("?#");
  if (cut != std::string_view::npos) target = target.substr(0, cut);
  while (!target.empty() && target.front() == '/') target.remove_prefix(1);
  return target;
}

}  // namespace

std::string_view map_asset_content_type(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  std::string_view extension = dot == std::string_view::npos ? std::string_view() : file_name.substr(dot + 1);
  if (extension == "png") return "image/png";
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "webp") return "image/webp";
  if (extension == "svg") return "image/svg+xml";
  return "application/octet-stream";
}

MapAssetServer::MapAssetServer(std::unique_ptr<platform::HttpServer> http, std::filesystem::path dir)
    : http_(std::move(http)), expected_host_(http_->authority()), cache_dir_(std::move(dir)) {}

MapAssetServer::~MapAssetServer() { http_->close(); }

Result<std::unique_ptr<MapAssetServer>> MapAssetServer::bind(std::filesystem::path cache_dir,
                                                             MapAssetServerLimits limits) {
  auto http = platform::HttpServer::bind(limits);
  if (!http) return fail("failed to bind map asset server: " + http.error());
  return std::unique_ptr<MapAssetServer>(new MapAssetServer(std::move(*http), std::move(cache_dir)));
}

ServerResponse MapAssetServer::answer(const ServerRequest& request) const {
  // Exactly one Host header, naming exactly this server: a second copy is a malformed request.
  if (int refused = request.host_refusal(expected_host_))
    return text(refused, refused == 400 ? "bad request" : "forbidden");
  if (request.method() != "GET" && request.method() != "HEAD") {
    ServerResponse refused = text(405, "method not allowed");
    refused.headers.emplace_back("Allow", "GET, HEAD");
    return refused;
  }
  std::string_view name = requested_name(request.target());
  auto admitted = map_asset_file_name(std::string(kMapAssetPrefix) + std::string(name));
  if (!admitted) return text(404, "not found");
  std::filesystem::path path = cache_dir_ / *admitted;
  // O_NONBLOCK: a FIFO under a layer's name must not stall the server thread.
  int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  struct stat info {};
  if (file >= 0 && (::fstat(file, &info) != 0 || !S_ISREG(info.st_mode))) {
    ::close(file);
    file = -1;
  }
  if (file < 0) return text(404, "not found");
  ServerResponse served;
  served.headers = {{"Content-Type", std::string(map_asset_content_type(*admitted))},
                    {"X-Content-Type-Options", "nosniff"}};
  // Files are only ever replaced by renaming a complete file onto the name, so the open
  // descriptor keeps delivering the whole file it was opened on.
  if (info.st_size > 0) {
    served.file = file;
    served.file_size = static_cast<std::uint64_t>(info.st_size);
  } else {
    ::close(file);
  }
  return served;
}

void MapAssetServer::serve() {
  for (;;) {
    ServerRequest request;
    if (http_->recv(request) != platform::HttpServer::Wait::request) return;
    request.respond(answer(request));
  }
}

void MapAssetServer::stop() { http_->close(); }

namespace {

// The servers that `start_map_asset_server` started and their threads: stopped and joined at exit,
// before the state they use is destroyed. Made once and never destroyed.
struct ServingThread {
  std::shared_ptr<MapAssetServer> server;
  std::thread thread;
};
struct ServingThreads {
  std::mutex mutex;
  std::vector<ServingThread> running;
};

ServingThreads& serving_threads() {
  static auto* threads = new ServingThreads;
  return *threads;
}

void stop_map_asset_servers() {
  auto& threads = serving_threads();
  std::lock_guard lock(threads.mutex);
  for (auto& serving : threads.running) {
    serving.server->stop();
    // Exit called on the server's own thread (never, as it stands) must not wait for itself.
    if (serving.thread.get_id() == std::this_thread::get_id()) serving.thread.detach();
    else if (serving.thread.joinable()) serving.thread.join();
  }
}

}  // namespace

Result<std::uint16_t> start_map_asset_server(const std::filesystem::path& cache_dir) {
  auto bound = MapAssetServer::bind(cache_dir);
  if (!bound) return fail(bound.error());
  std::shared_ptr<MapAssetServer> server = std::move(*bound);
  std::uint16_t port = server->port();
  // Registered before the thread starts, so that it runs before every static made earlier is
  // destroyed (the fatal paths end with _Exit and destroy nothing).
  static const bool stopped_at_exit = std::atexit(stop_map_asset_servers) == 0;
  (void)stopped_at_exit;
  auto& threads = serving_threads();
  std::lock_guard lock(threads.mutex);
  try {
    threads.running.push_back({server, std::thread([server] {
                                 platform::name_this_thread("map-assets");
                                 server->serve();
                               })});
  } catch (const std::system_error&) {
    return fail("failed to spawn thread: the system could not start the map asset server's thread");
  }
  return port;
}

}  // namespace tarn::minimap
