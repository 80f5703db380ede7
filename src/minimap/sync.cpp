#include "tarn/minimap/sync.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include "tarn/account/services.hpp"
#include "tarn/account/site.hpp"
#include "tarn/platform/log.hpp"
#include "tarn/platform/store.hpp"
#include "tarn/shell/app_state.hpp"

namespace tarn::minimap {

namespace fs = std::filesystem;

namespace {

// One synchronisation at a time, and every call that comes while it runs is answered with its
// status: MAP_SYNC_LOCK guards MAP_SYNC_RUN, the run in flight (none between runs), and is held only
// to look at or change it, never across the run's network waits. Neither is ever destroyed: at exit
// a task worker may still be inside a synchronisation, or waiting for one.
using SyncAnswer = std::shared_future<Result<MapAssetsStatus>>;
std::mutex MAP_SYNC_LOCK;
static_assert(std::is_trivially_destructible_v<std::mutex>);
SyncAnswer* const MAP_SYNC_RUN = new SyncAnswer;

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// Writes `bytes` to `path` (created or truncated) and flushes them to the disk, so a rename that
// follows can never put a file in place whose bytes a power cut would lose.
Status write_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return fail(errno_text(code));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int code = errno;
    ::close(fd);
    return fail(errno_text(code));
  }
  if (::close(fd) != 0) return fail(errno_text(errno));
  return ok();
}

// Moves a completely written and flushed file into place, then flushes the folder so the new name
// survives a power cut as well (best effort: the file is in place either way).
Status rename_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return fail(ec.message());
  (void)platform::sync_folder(to.parent_path());
  return ok();
}

Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(errno_text(errno));
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return fail(errno_text(code));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool path_is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool success(int status) { return status >= 200 && status <= 299; }

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kRunLimitPassed = "map synchronisation time limit passed";
// Longer than any limit means: a year (a time point that far ahead still fits the clock).
constexpr milliseconds kNoLimit = std::chrono::hours(24 * 365);

// What is left of the time until `deadline`, rounded up to whole milliseconds (zero once it passed).
milliseconds time_left(Clock::time_point deadline) {
  auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
  return std::max(left, milliseconds(0));
}

// The first Content-Length of a HEAD answer as the freshness test reads it: `keep` when there is
// none or it holds bytes outside printable ASCII and tab, `refuse` when it is not a plain unsigned
// decimal (one leading "+" allowed) that fits 64 bits, otherwise the number.
enum class LengthVerdict { keep, number, refuse };
std::pair<LengthVerdict, std::uint64_t> read_head_length(const std::optional<std::string>& header) {
  if (!header) return {LengthVerdict::keep, 0};
  for (unsigned char c : *header)
    if ((c < 0x20 || c > 0x7E) && c != '\t') return {LengthVerdict::keep, 0};
  std::string_view digits = *header;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return {LengthVerdict::refuse, 0};
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return {LengthVerdict::refuse, 0};
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return {LengthVerdict::refuse, 0};
    value = value * 10 + digit;
  }
  return {LengthVerdict::number, value};
}

bool layer_is_current(const MapSyncSite& site, const fs::path& file, const std::string& remote,
                      Clock::time_point run_deadline) {
  std::error_code ec;
  std::uintmax_t size = fs::file_size(file, ec);
  if (ec) return false;
  if (!site.client) return false;
  const milliseconds left = time_left(run_deadline);
  if (left <= milliseconds(0)) return false;  // cannot be sent any more
  platform::HttpRequest head;
  head.method = "HEAD";
  head.url = remote;
  head.timeout = std::min(site.head_timeout, left);
  auto answer = site.client->execute(head);
  if (!answer || !success(answer->status)) return false;
  auto [verdict, length] = read_head_length(answer->header("Content-Length"));
  if (verdict == LengthVerdict::keep) return true;
  if (verdict == LengthVerdict::refuse) return false;
  return length == size;
}

// The manifest the service publishes, or nullopt (with the line that says why).
std::optional<MapManifest> fetch_service_manifest(const MapSyncSite& site, Clock::time_point run_deadline) {
  const std::string path(kMapManifestPath);
  const milliseconds left = time_left(run_deadline);
  if (left <= milliseconds(0)) {
    log_stderr("[site] public GET " + path + " failed: " + std::string(kRunLimitPassed));
    return std::nullopt;
  }
  platform::HttpRequest request;
  request.url = site.base_url + path;
  request.headers = site.identification;
  request.timeout = std::min<milliseconds>(account::kServiceRequestTimeout, left);

  std::optional<platform::HttpResponse> head;
  std::string body;
  bool too_large = false;
  platform::HttpStream stream;
  stream.on_head = [&](const platform::HttpResponse& response) {
    head = response;
    return success(response.status);
  };
  stream.on_chunk = [&](std::string_view chunk) {
    if (body.size() + chunk.size() > account::kServiceAnswerCap) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };

  Result<platform::HttpResponse> sent =
      site.client ? site.client->execute(request, &stream) : fail("no HTTP client");
  if (!head && sent) {  // a client that answered without streaming
    head = *sent;
    body = sent->body;
    too_large = body.size() > account::kServiceAnswerCap;
  }
  if (!head) {
    log_stderr("[site] public GET " + path + " failed: " + sent.error());
    return std::nullopt;
  }
  if (!success(head->status)) {
    log_stderr("[site] public GET " + path + " -> HTTP " + account::status_text(head->status));
    return std::nullopt;
  }
  if (too_large || !sent) {
    const std::string err = too_large ? std::string(account::kServiceAnswerTooLarge) : sent.error();
    log_stderr("[site] public GET " + path + " returned non-JSON body: " + err);
    return std::nullopt;
  }
  auto value = json_from_slice<Json>(body);
  if (!value) {
    log_stderr("[site] public GET " + path + " returned non-JSON body: " + account::json_error_text(body));
    return std::nullopt;
  }
  auto manifest = map_manifest_from_value(*value);
  if (manifest) manifest = validate_map_manifest(std::move(*manifest));
  if (!manifest) {
    log_stderr("[map] site returned an invalid map manifest");
    return std::nullopt;
  }
  return std::move(*manifest);
}

void cache_manifest(const MapSyncSite& site, const fs::path& dir, const MapManifest& manifest) {
  fs::path file = dir / kMapManifestFile;
  fs::path part = dir / (std::string(kMapManifestFile) + ".part");
  if (!write_file(part, map_manifest_to_json(manifest))) return;
  if (site.before_rename) site.before_rename(part);
  (void)rename_file(part, file);
}

// "map-manifest.json" when it reads and passes validation; nothing (and no line) otherwise.
std::optional<MapManifest> read_cached_manifest(const fs::path& dir) {
  auto text = read_file(dir / kMapManifestFile);
  if (!text) return std::nullopt;
  auto cached = map_manifest_from_text(*text);
  if (cached) cached = validate_map_manifest(std::move(*cached));
  if (!cached) return std::nullopt;
  return std::move(*cached);
}

MapManifest choose_manifest(const MapSyncSite& site, const fs::path& dir, Clock::time_point run_deadline) {
  if (auto manifest = fetch_service_manifest(site, run_deadline)) {
    cache_manifest(site, dir, *manifest);
    return std::move(*manifest);
  }
  if (auto cached = read_cached_manifest(dir)) {
    log_stderr("[map] using cached map manifest");
    return std::move(*cached);
  }
  log_stderr("[map] using built-in map manifest fallback");
  return builtin_map_manifest();
}

enum class Download { cached, fall_back, failed };

// What ended a layer download before its body was whole, and how the log says it.
enum class Cut { size_cap, layer_deadline, run_limit, low_speed, interrupted };
struct CutLine {
  Cut cut;
  std::string_view text;
};
constexpr CutLine kCutLines[] = {
    {Cut::size_cap, "was not downloadable within the size cap"},
    {Cut::layer_deadline, "was not downloadable within its time limit"},
    {Cut::run_limit, "was not downloadable within the synchronisation's time limit"},
    {Cut::low_speed, "was not downloadable at the minimum speed"},
    {Cut::interrupted, "was not downloadable without interruption"},
};
std::string_view cut_text(Cut cut) {
  return std::find_if(std::begin(kCutLines), std::end(kCutLines), [cut](const CutLine& l) { return l.cut == cut; })->text;
}

// How long a layer download may take: the allowance plus `size` bytes at the floor rate.
milliseconds layer_time(const MapSyncSite& site, std::uint64_t size) {
  if (site.layer_floor_rate == 0) return kNoLimit;
  const std::uint64_t scaled = size / site.layer_floor_rate * 1000 + size % site.layer_floor_rate * 1000 / site.layer_floor_rate;
  const auto limit = static_cast<std::uint64_t>(kNoLimit.count());
  return std::min(site.layer_allowance + milliseconds(static_cast<milliseconds::rep>(std::min(scaled, limit))), kNoLimit);
}

// GET of one layer under the size cap and within its deadline (the allowance plus its declared
// size, or the cap, at the floor rate; never past the run's), then write-and-rename into the cache.
Download download_layer(const MapSyncSite& site, const MapAssetLayer& layer, const std::string& name,
                        const fs::path& dir, const std::string& remote, Clock::time_point run_deadline) {
  const Clock::time_point started = Clock::now();
  auto deadline_for = [&](std::uint64_t size) { return std::min(started + layer_time(site, size), run_deadline); };
  Clock::time_point deadline = deadline_for(site.download_cap);
  if (time_left(deadline) <= milliseconds(0)) {
    log_stderr("[map] GET " + layer.path + " failed: " + std::string(kRunLimitPassed));
    return Download::fall_back;
  }
  platform::HttpRequest request;
  request.url = remote;
  request.min_rate = site.layer_min_rate;
  request.timeout = time_left(deadline);

  std::optional<platform::HttpResponse> head;
  std::optional<std::uint64_t> declared;
  std::string body;
  bool over_cap = false;
  bool late = false;
  auto in_time = [&] {
    if (Clock::now() < deadline) return true;
    late = true;
    return false;
  };
  auto take_head = [&](const platform::HttpResponse& response) {
    head = response;
    if (!success(response.status)) return false;
    declared = response.content_length();
    if (declared && *declared > site.download_cap) {
      over_cap = true;
      return false;
    }
    if (declared) deadline = deadline_for(*declared);
    return in_time();
  };
  auto take_chunk = [&](std::string_view chunk) {
    if (body.size() + chunk.size() > site.download_cap) {
      over_cap = true;
      return false;
    }
    body.append(chunk);
    return in_time();
  };
  bool too_slow = false;
  platform::HttpStream stream{take_head, take_chunk, in_time, [&] { too_slow = true; }};

  Result<platform::HttpResponse> sent =
      site.client ? site.client->execute(request, &stream) : fail("no HTTP client");
  if (!head && sent && !late) {  // a client that answered without streaming
    if (take_head(*sent) && !sent->body.empty()) take_chunk(sent->body);
  }
  // Past its deadline, whether the client's time-out or the stream's check ended it.
  late = late || (!sent && Clock::now() >= deadline);
  const bool run_limit = deadline >= run_deadline;
  // Why a download cut off at its deadline ended, in the words of a transport failure.
  auto late_text = [&] {
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - started).count();
    return std::string(run_limit ? kRunLimitPassed : "layer download deadline passed") + " after " +
           std::to_string(took) + " ms with " + std::to_string(body.size()) + " of " +
           (declared ? std::to_string(*declared) : std::string("an undeclared number of")) + " bytes received";
  };
  if (!head) {
    log_stderr("[map] GET " + layer.path + " failed: " + (late ? late_text() : sent.error()));
    return Download::fall_back;
  }
  if (!success(head->status)) {
    log_stderr("[map] GET " + layer.path + " -> HTTP " + account::status_text(head->status));
    return Download::fall_back;
  }
  if (over_cap || late || !sent) {
    const Cut cut = over_cap ? Cut::size_cap
                    : late   ? (run_limit ? Cut::run_limit : Cut::layer_deadline)
                    : too_slow ? Cut::low_speed
                               : Cut::interrupted;
    if (!over_cap) log_stderr("[map] download interrupted: " + (late ? late_text() : sent.error()));
    log_stderr("[map] " + layer.path + " " + std::string(cut_text(cut)));
    return Download::fall_back;
  }

  fs::path file = dir / name;
  fs::path part = dir / (name + ".part");
  Status stored = write_file(part, body);
  if (stored) {
    if (site.before_rename) site.before_rename(part);
    stored = rename_file(part, file);
  }
  if (!stored) {
    log_stderr("[map] could not cache " + name + ": " + stored.error());
    std::error_code ignored;
    fs::remove(part, ignored);
    return Download::failed;
  }
  return Download::cached;
}

}  // namespace

MapSyncSite default_map_sync_site() {
  MapSyncSite site;
  site.client = account::http_client();
  site.base_url = account::service_base_url();
  site.identification = account::client_identification_headers();
  return site;
}

Result<fs::path> map_cache_dir(platform::App& app) {
  auto base = app.app_cache_dir();
  if (!base) return fail("no cache dir: " + base.error());
  fs::path dir = *base / "map";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("could not create " + dir.string() + ": " + ec.message());
  return dir;
}

std::string map_loopback_url(std::uint16_t port, std::string_view file_name) {
  return "http://127.0.0.1:" + std::to_string(port) + "/" + std::string(file_name);
}

namespace {

// Where a run keeps and serves its files: the cache directory and the asset server's port, or the
// error that fails the run as a whole.
struct CachePlace {
  fs::path dir;
  std::uint16_t port = 0;
};
Result<CachePlace> cache_place(platform::App& app) {
  auto dir = map_cache_dir(app);
  if (!dir) return fail(dir.error());
  std::optional<std::uint16_t> port = *shell::app_state(app).asset_server_port.lock();
  if (!port) return fail("map asset server not running");
  return CachePlace{std::move(*dir), *port};
}

// The status of `manifest`: the loopback address of each layer whose file name `usable` finds a
// file for, in manifest order; every other layer failed.
template <class Usable>
MapAssetsStatus status_of(MapManifest manifest, std::uint16_t port, Usable usable) {
  MapAssetsStatus status;
  for (const auto& layer : manifest.layers) {
    auto name = map_asset_file_name(layer.path);
    if (name && usable(layer, *name)) {
      status.paths[layer.id] = map_loopback_url(port, *name);
    } else {
      status.failed.push_back(layer.id);
    }
  }
  status.ready = status.failed.empty();
  status.layers = std::move(manifest.layers);
  return status;
}

Result<MapAssetsStatus> run_sync(platform::App& app, const MapSyncSite& site) {
  // Every request of the run ends by this time, so a run never lasts much longer.
  const Clock::time_point run_deadline = Clock::now() + std::min(site.sync_limit, kNoLimit);

  auto place = cache_place(app);
  if (!place) return fail(place.error());
  const fs::path& dir = place->dir;

  MapManifest manifest = choose_manifest(site, dir, run_deadline);
  // Layers one after another, each finished before the next begins.
  return status_of(std::move(manifest), place->port, [&](const MapAssetLayer& layer, const std::string& name) {
    fs::path file = dir / name;
    std::string remote = site.base_url + layer.path;
    if (path_is_file(file) && layer_is_current(site, file, remote, run_deadline)) return true;
    Download outcome = download_layer(site, layer, name, dir, remote, run_deadline);
    if (outcome == Download::fall_back) return path_is_file(file);  // the older copy, if any
    return outcome == Download::cached;
  });
}

}  // namespace

Result<MapAssetsStatus> sync_map_assets(platform::App& app, const MapSyncSite& site) {
  std::promise<Result<MapAssetsStatus>> answer;
  {
    std::unique_lock lock(MAP_SYNC_LOCK);
    if (MAP_SYNC_RUN->valid()) {
      // A run is under way: its status answers this call too.
      SyncAnswer joined = *MAP_SYNC_RUN;
      lock.unlock();
      return joined.get();
    }
    *MAP_SYNC_RUN = answer.get_future().share();
  }
  // Whichever way the run ends, the next call starts a new one and those that joined are answered.
  struct EndOfRun {
    std::promise<Result<MapAssetsStatus>>& answer;
    Result<MapAssetsStatus> status = fail("map synchronisation ended unexpectedly");
    ~EndOfRun() {
      {
        std::lock_guard lock(MAP_SYNC_LOCK);
        *MAP_SYNC_RUN = SyncAnswer();
      }
      answer.set_value(status);
    }
  } end{answer};
  end.status = run_sync(app, site);
  return end.status;
}

Result<MapAssetsStatus> cached_map_assets_status(platform::App& app) {
  auto place = cache_place(app);
  if (!place) return fail(place.error());
  std::optional<MapManifest> cached = read_cached_manifest(place->dir);
  MapManifest manifest = cached ? std::move(*cached) : builtin_map_manifest();
  return status_of(std::move(manifest), place->port,
                   [&](const MapAssetLayer&, const std::string& name) { return path_is_file(place->dir / name); });
}

Result<MapAssetsStatus> sync_map_assets(platform::App& app) { return sync_map_assets(app, default_map_sync_site()); }

Result<Json> ensure_map_assets(platform::App& app, const MapSyncSite& site) {
  auto status = sync_map_assets(app, site);
  if (!status) return fail(status.error());
  return map_assets_status_to_value(*status);
}

Result<Json> ensure_map_assets(platform::App& app) { return ensure_map_assets(app, default_map_sync_site()); }

Result<Json> cached_map_assets(platform::App& app) {
  auto status = cached_map_assets_status(app);
  if (!status) return fail(status.error());
  return map_assets_status_to_value(*status);
}

void map_startup_refresh(platform::AppHandle app) {
  if (!app) return;
  auto status = sync_map_assets(*app);
  if (!status) log_stderr("[map] startup refresh failed: " + status.error());
}

}  // namespace tarn::minimap
