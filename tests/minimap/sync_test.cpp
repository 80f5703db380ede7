/*
 * Runs the map layer synchronisation end to end and checks what it leaves in the cache folder, in
 * the returned status, on stderr and in the requests that reach the service. A Harness supplies a
 * fresh temporary cache and an app with a recorded asset server port. One group of tests talks
 * real HTTP or HTTPS to a local service through the libcurl client, while the other answers each
 * request from a lambda in a ScriptedClient, so that exact bytes, headers and failures can be
 * chosen. The usual path is to serve a manifest, put older copies in the cache, capture stderr,
 * run the sync, then compare. Log lines are part of the contract, so their text and often their
 * number are checked too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "fixture.hpp"
#include "tarn/account/site.hpp"
#include "tarn/fake/fake_service.hpp"
#include "tarn/minimap/sync.hpp"
#include "tarn/platform/curl_http.hpp"
#include "tarn/platform/memory_app.hpp"
#include "tarn/shell/app_state.hpp"

namespace tarn::minimap {
namespace {

namespace fs = std::filesystem;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::HttpStream;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace tarn::minimap::fixture;

// The number is only recorded in the app state and built into expected URLs, which are compared as
// text. No test here connects to it.
constexpr std::uint16_t kPort = 4242;

// Splits captured stderr so that lines can be matched one by one. The newline is dropped, empty
// text gives an empty vector, and a last line without a newline still counts.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Builds a manifest from pairs of layer id and file name, keeping their order, which is also the
// order the logs and requests are checked in. The pair water and water.png gives the path
// /assets/map/water.png, the alt text "water alt" and the label "water".
MapManifest manifest_of(std::vector<std::pair<std::string, std::string>> layers) {
  MapManifest manifest;
  for (auto& [id, name] : layers) manifest.layers.push_back({id, "/assets/map/" + name, id + " alt", 0.8f, id});
  return manifest;
}

std::string url(const std::string& name) { return map_loopback_url(kPort, name); }

// An application with a cache folder and, unless told otherwise, a recorded asset server port.
struct Harness {
  // Declared before the app, so it is destroyed after it and the folder outlives the app member
  // that points into it.
  TempDir temp;
  std::shared_ptr<platform::MemoryApp> app = platform::MemoryApp::create();
  explicit Harness(bool with_port = true) {
    // The path is only set here and nothing is created on disk, so a test can start without any
    // cache folder or put something else in its place.
    app->cache_dir = temp.path() / "cache";
    app->manage_app_state(std::make_shared<shell::AppState>());
    // Without a recorded port the sync refuses to run, since it could not build the layer URLs.
    // Tests of that refusal pass false.
    if (with_port) *shell::app_state(*app).asset_server_port.lock() = kPort;
  }
  fs::path map_dir() const { return temp.path() / "cache" / "map"; }
  // Plants a file as if an earlier run had cached it. The folder is made first because no sync may
  // have run yet.
  void put(const std::string& name, const std::string& bytes) {
    fs::create_directories(map_dir());
    write_file(map_dir() / name, bytes);
  }
};

// ---------------------------------------------------------------------------------------------
// Against a service over real HTTP, with the program's libcurl client.

class MinimapSyncOverHttp : public ::testing::Test {
 protected:
  // Builds a new value on each call, so a test can change limits or the client on its own copy.
  // The libcurl client inside is shared by the copies.
  MapSyncSite site() {
    MapSyncSite s;
    s.client = client_;
    s.base_url = service_.base_url();
    s.identification = account::client_identification_headers();
    return s;
  }
  void serve(const MapManifest& manifest) { service_.set_manifest(200, map_manifest_to_json(manifest)); }

  // The harness, service and client are new for each test, so request counts and cached files
  // start from nothing.
  Harness h;
  FakeMapService service_;
  std::shared_ptr<platform::HttpClient> client_ = platform::make_curl_http_client();
  const std::string base_png_ = make_png(64, 64, 1);
  const std::string water_png_ = make_png(32, 48, 2);
};

TEST_F(MinimapSyncOverHttp, DownloadsOnceThenHeadAnswersKeepUnchangedLayers) {
  auto manifest = manifest_of({{"base", "base.png"}, {"water", "water.png"}});
  serve(manifest);
  service_.put_layer("base.png", base_png_);
  service_.put_layer("water.png", water_png_);

  ::testing::internal::CaptureStderr();
  // The cache is empty, so there is no size to compare and each layer is fetched with a GET
  // straight away. That makes three requests: the manifest and two layers.
  auto status = sync_map_assets(*h.app, site());
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->ready);
  EXPECT_EQ(status->paths, (std::map<std::string, std::string>{{"base", url("base.png")}, {"water", url("water.png")}}));
  EXPECT_EQ(status->layers, manifest.layers);
  EXPECT_TRUE(status->failed.empty());
  EXPECT_EQ(read_file(h.map_dir() / "base.png"), base_png_);
  EXPECT_EQ(read_file(h.map_dir() / "water.png"), water_png_);
  // The cached manifest is the same text the service sent, which is what a later run without the
  // service will read.
  EXPECT_EQ(read_file(h.map_dir() / "map-manifest.json"), map_manifest_to_json(manifest));
  EXPECT_EQ(log, "");

  // The manifest request identifies the client and carries no token; layer requests carry none
  // of the program's headers.
  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/api/map/assets");
  // Collected into a sorted map, so this comparison does not depend on the order the headers were
  // sent in. Filtering by prefix instead of by known names means that an extra X-Client- header
  // would fail the test too.
  std::map<std::string, std::string> identification;
  for (const auto& [name, value] : requests[0].headers)
    if (name.starts_with("X-Client-")) identification[name] = value;
  EXPECT_EQ(identification, (std::map<std::string, std::string>{
                                {"X-Client-App", "companion"}, {"X-Client-OS", "windows"}, {"X-Client-Version", "0.2.25"}}));
  for (const auto& r : requests) {
    EXPECT_FALSE(r.has_header("Authorization")) << r.path;
    if (r.path != "/api/map/assets") {
      EXPECT_FALSE(r.has_header("X-Client-App")) << r.path;
    }
  }

  // Unchanged sizes: one HEAD per layer and nothing downloaded.
  service_.clear_requests();
  // The log of requests was cleared just before, so the counts below belong to this run alone.
  status = sync_map_assets(*h.app, site());
  ASSERT_TRUE(status && status->ready);
  EXPECT_EQ(service_.count("HEAD", "/assets/map/base.png"), 1u);
  EXPECT_EQ(service_.count("HEAD", "/assets/map/water.png"), 1u);
  EXPECT_EQ(service_.count("GET", "/assets/map/base.png") + service_.count("GET", "/assets/map/water.png"), 0u);

  // A layer whose size changed on the service is downloaded again, the other is left alone.
  std::string new_water = make_png(40, 40, 3);
  service_.put_layer("water.png", new_water);
  service_.clear_requests();
  status = sync_map_assets(*h.app, site());
  ASSERT_TRUE(status && status->ready);
  EXPECT_EQ(service_.count("GET", "/assets/map/water.png"), 1u);
  EXPECT_EQ(service_.count("GET", "/assets/map/base.png"), 0u);
  EXPECT_EQ(read_file(h.map_dir() / "water.png"), new_water);
}

// Three layers around a lowered cap of 256 KiB, 262144 bytes: one declares 262145 bytes, one sends
// 262145 without declaring a length, and one sends exactly 262144. The last must pass, so the cap
// itself is still allowed.
TEST_F(MinimapSyncOverHttp, SizeCapRefusesOversizedLayersWithoutLeavingTemporaryFiles) {
  MapSyncSite capped = site();
  capped.download_cap = 256 * 1024;
  std::string at_cap(capped.download_cap, 'x');
  std::string over_cap(capped.download_cap + 1, 'x');
  serve(manifest_of({{"base", "declared.png"}, {"chunked", "chunked.png"}, {"exact", "exact.png"}}));
  service_.put_layer("declared.png", over_cap);              // Content-Length above the cap
  service_.put_layer("chunked.png", over_cap, true);         // no length; grows past the cap
  service_.put_layer("exact.png", at_cap, true);             // exactly the cap
  // This copy is why base is still offered after its download is refused, while chunked, refused
  // for the same reason but with nothing cached, ends up in the failed list.
  h.put("declared.png", base_png_);                          // an older copy

  ::testing::internal::CaptureStderr();
  auto status = sync_map_assets(*h.app, capped);
  auto log = lines_of(::testing::internal::GetCapturedStderr());
  ASSERT_TRUE(status) << status.error();
  // One layer that cannot be offered is enough to make the whole status not ready, even though the
  // other two have paths.
  EXPECT_FALSE(status->ready);
  EXPECT_EQ(status->failed, std::vector<std::string>{"chunked"});
  EXPECT_EQ(status->paths,
            (std::map<std::string, std::string>{{"base", url("declared.png")}, {"exact", url("exact.png")}}));
  EXPECT_EQ(read_file(h.map_dir() / "declared.png"), base_png_);
  EXPECT_EQ(read_file(h.map_dir() / "exact.png"), at_cap);
  EXPECT_FALSE(fs::exists(h.map_dir() / "chunked.png"));
  // The streamed layer had already begun to arrive when it crossed the cap, so this checks that
  // its partly written temporary file was removed as well.
  for (const auto& entry : fs::directory_iterator(h.map_dir()))
    EXPECT_NE(entry.path().extension(), ".part") << entry.path();
  EXPECT_THAT(log, ElementsAre("[map] /assets/map/declared.png was not downloadable within the size cap",
                               "[map] /assets/map/chunked.png was not downloadable within the size cap"));
}

TEST_F(MinimapSyncOverHttp, ServiceDownUsesTheCachedManifestAndOlderCopies) {
  auto manifest = manifest_of({{"base", "base.png"}, {"water", "water.png"}});
  serve(manifest);
  service_.put_layer("base.png", base_png_);
  service_.put_layer("water.png", water_png_);
  // A first, complete run fills the cache with the manifest and both layers, so that the second
  // has something to fall back on.
  ASSERT_TRUE(sync_map_assets(*h.app, site()));
  // Taken before the stop, so the run is sent to the address the service was using.
  auto down = site();
  service_.stop();

  ::testing::internal::CaptureStderr();
  auto status = sync_map_assets(*h.app, down);
  auto log = lines_of(::testing::internal::GetCapturedStderr());
  ASSERT_TRUE(status) << status.error();
  // Ready means that each layer can be offered, not that it is fresh: older copies count.
  EXPECT_TRUE(status->ready);
  EXPECT_EQ(status->layers, manifest.layers);
  EXPECT_EQ(status->paths, (std::map<std::string, std::string>{{"base", url("base.png")}, {"water", url("water.png")}}));
  // Two lines for the manifest, the failure and the choice of fallback, then one per layer. A HEAD
  // that fails adds no line of its own.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_THAT(log[0], StartsWith("[site] public GET /api/map/assets failed: "));
  EXPECT_EQ(log[1], "[map] using cached map manifest");
  EXPECT_THAT(log[2], StartsWith("[map] GET /assets/map/base.png failed: "));
  EXPECT_THAT(log[3], StartsWith("[map] GET /assets/map/water.png failed: "));
  // Transport errors often quote the host and port, so each line is searched for the address of
  // the service.
  for (const auto& line : log) EXPECT_THAT(line, ::testing::Not(HasSubstr(service_.base_url()))) << "no service URL in logs";
}

// With neither service nor cache the run still succeeds as a call, but with nothing to offer: the
// four built-in layers all land in the failed list, in manifest order. The six log lines are two
// for the manifest and one for each of those layers.
TEST_F(MinimapSyncOverHttp, ServiceDownWithoutCacheFallsBackToTheBuiltInManifest) {
  auto down = site();
  service_.stop();

  ::testing::internal::CaptureStderr();
  auto status = sync_map_assets(*h.app, down);
  auto log = lines_of(::testing::internal::GetCapturedStderr());
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(status->ready);
  EXPECT_TRUE(status->paths.empty());
  EXPECT_EQ(status->layers, builtin_map_manifest().layers);
  EXPECT_THAT(status->failed, ElementsAre("base", "water", "waterNames", "locationNames"));
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[1], "[map] using built-in map manifest fallback");
  EXPECT_THAT(log[2], StartsWith("[map] GET /assets/map/gateway-20260809v1.webp failed: "));
}

// Checks that files are replaced by writing a temporary file and renaming it. A child process runs
// the sync and kills itself just before a chosen rename, and the parent then looks at what is on
// disk. The two kill points build on each other, because the second child starts from the folder
// the first one left behind.
TEST_F(MinimapSyncOverHttp, KillBetweenWriteAndRenameLeavesTheOldFileWhole) {
  auto old_manifest = manifest_of({{"base", "base.png"}});
  serve(old_manifest);
  service_.put_layer("base.png", base_png_);
  ASSERT_TRUE(sync_map_assets(*h.app, site()));

  auto new_manifest = manifest_of({{"base", "base.png"}, {"water", "water.png"}});
  // The size differs from that of the old base layer, so the HEAD check finds it changed and the
  // run reaches the rename of base.png.part.
  std::string new_base = make_png(80, 80, 7);
  serve(new_manifest);
  service_.put_layer("base.png", new_base);
  service_.put_layer("water.png", water_png_);

  // The order matters. The first child dies before the manifest is replaced, so the old one stays.
  // The second gets past that rename, installs the new manifest and dies at the first layer, which
  // is why the expected manifest differs between the rounds.
  for (std::string killed_at : {"map-manifest.json.part", "base.png.part"}) {
    SCOPED_TRACE(killed_at);
    // Empties the output buffers before the fork. Otherwise the child would hold a copy of text
    // still waiting in them and could write it a second time.
    std::fflush(nullptr);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child makes its own client, because the inherited one carries connections and library
      // state that belong to the parent.
      auto client = platform::make_curl_http_client();
      MapSyncSite s = site();
      s.client = client;
      // The hook is given the temporary path after its bytes are written and before the rename.
      // SIGKILL cannot be caught, so no destructor or cleanup gets to tidy the folder, much as in
      // a power cut or a forced stop.
      s.before_rename = [&](const fs::path& part) {
        if (part.filename() == killed_at) ::kill(::getpid(), SIGKILL);
      };
      (void)sync_map_assets(*h.app, s);
      ::_exit(3);  // the run went past the kill point
    }
    int wait_status = 0;
    ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
    // A child that ran past the kill point leaves with exit code 3 instead of a signal, which
    // fails here rather than letting the file checks pass for the wrong reason.
    ASSERT_TRUE(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGKILL);

    // The names still hold the old, complete files; the new bytes sit only in the temporary file.
    // (Killed at the layer, the manifest had already been replaced, whole.)
    EXPECT_EQ(read_file(h.map_dir() / "base.png"), base_png_);
    auto cached = map_manifest_from_text(read_file(h.map_dir() / "map-manifest.json"));
    ASSERT_TRUE(cached);
    EXPECT_EQ(*cached, killed_at == "base.png.part" ? new_manifest : old_manifest);
    // The temporary file is complete at this point, so a rename can only ever put whole contents
    // under the final name.
    EXPECT_EQ(read_file(h.map_dir() / killed_at),
              killed_at == "base.png.part" ? new_base : map_manifest_to_json(new_manifest));
  }

  // The next run completes the replacement.
  auto status = sync_map_assets(*h.app, site());
  // The temporary file left by the killed child does not stand in the way of this run.
  ASSERT_TRUE(status && status->ready);
  EXPECT_EQ(read_file(h.map_dir() / "base.png"), new_base);
  EXPECT_EQ(read_file(h.map_dir() / "map-manifest.json"), map_manifest_to_json(new_manifest));
}

// Three calls while one run waits for the service and then for a layer that comes in bursts: the
// two later calls send nothing of their own and are answered with the run's status when it ends,
// while the cache answers at once with the older copies.
TEST_F(MinimapSyncOverHttp, CallsDuringARunJoinItAndTheCacheAnswersAtOnce) {
  const MapManifest manifest = manifest_of({{"base", "base.png"}, {"water", "water.png"}});
  serve(manifest);
  // Its size differs from the 48 KiB the service will announce, so base has to be downloaded
  // again. The cached water layer equals the served one and needs only a HEAD.
  const std::string older_base = make_png(16, 16, 7);
  h.put("map-manifest.json", map_manifest_to_json(manifest));  // cached by an earlier run
  h.put("base.png", older_base);
  h.put("water.png", water_png_);
  const std::string newer_base(48 * 1024, 'n');
  // 48 KiB in pieces of 4 KiB is 12 pieces, 100 ms apart, so the download lasts about a second and
  // the joined calls also wait through a layer, not just through the manifest.
  service_.trickle_layer("base.png", newer_base, std::chrono::milliseconds(100), 4096);
  service_.put_layer("water.png", water_png_);
  // Keeps the first run waiting at its first request until the manifest is released, which leaves
  // time for the other calls to arrive while it is in progress.
  service_.hold_manifest();

  // Each answer starts as a failure, so a call that never stored its result would show. Each
  // thread writes only its own element, and they are read after the joins.
  std::vector<Result<Json>> answers(3, fail("not answered"));
  std::vector<std::thread> calls;
  calls.emplace_back([&] { answers[0] = ensure_map_assets(*h.app, site()); });
  // Only once the manifest request has arrived is the first call known to be running. Starting the
  // others earlier would leave open which of them owns the run.
  ASSERT_TRUE(service_.wait_for("GET", "/api/map/assets", 1, std::chrono::seconds(10)));
  for (int i = 1; i < 3; ++i) {
    calls.emplace_back([&, i] { answers[i] = ensure_map_assets(*h.app, site()); });
    // Gives the call time to reach the waiting point, since joining a run sends nothing that could
    // be waited for.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }

  // The run cannot end while the service holds its manifest: the cache answers all the same.
  auto cached = cached_map_assets(*h.app);
  ASSERT_TRUE(cached) << cached.error();
  EXPECT_EQ((*cached)["ready"], true);
  EXPECT_EQ((*cached)["paths"], (Json{{"base", url("base.png")}, {"water", url("water.png")}}));
  EXPECT_EQ((*cached)["failed"], Json::array());
  EXPECT_EQ((*cached)["layers"].size(), 2u);

  service_.release_manifest();
  for (auto& call : calls) call.join();
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer) << answer.error();
    // The joined calls get the status of the shared run itself, layer for layer the same as the
    // first caller.
    EXPECT_EQ(answer, answers[0]);
    EXPECT_EQ((*answer)["ready"], true);
  }
  EXPECT_EQ(read_file(h.map_dir() / "base.png"), newer_base);
  std::vector<std::string> order;
  for (const auto& r : service_.requests()) order.push_back(r.method + " " + r.path);
  // A single manifest request for three calls proves that the later two joined. The order also
  // shows that layers are handled one after another: water is not asked about until base has been
  // downloaded.
  EXPECT_THAT(order, ElementsAre("GET /api/map/assets", "HEAD /assets/map/base.png", "GET /assets/map/base.png",
                                 "HEAD /assets/map/water.png"));

  // Once the run has ended, the next call runs anew.
  ASSERT_TRUE(ensure_map_assets(*h.app, site()));
  // One request from the shared run and one from this call. A finished run is not kept as an
  // answer for later callers.
  EXPECT_EQ(service_.count("GET", "/api/map/assets"), 2u);
}

// The service accepts the manifest request and then stays silent, so only a limit in the client
// can end it. With low_speed_time at one second the transfer is given up, and the run carries on
// with the built-in manifest because nothing is cached.
TEST_F(MinimapSyncOverHttp, AStalledServiceEndsTheRunThroughTheClientsLowSpeedAbort) {
  serve(manifest_of({{"base", "base.png"}}));
  service_.put_layer("base.png", base_png_);
  service_.hold_manifest();  // accepts the request and answers nothing
  platform::CurlOptions quick;
  quick.low_speed_time = std::chrono::seconds(1);
  MapSyncSite stalled = site();
  stalled.client = platform::make_curl_http_client(quick);

  ::testing::internal::CaptureStderr();
  auto status = sync_map_assets(*h.app, stalled);
  auto log = lines_of(::testing::internal::GetCapturedStderr());
  ASSERT_TRUE(status);
  // Only the first two lines are fixed here. Lines about the built-in layers may follow them.
  ASSERT_GE(log.size(), 2u);
  EXPECT_THAT(log[0], StartsWith("[site] public GET /api/map/assets failed: "));
  EXPECT_EQ(log[1], "[map] using built-in map manifest fallback");

  // The lock is free again: the next run goes through.
  service_.release_manifest();
  // A run that had kept its place after the abort would leave this call waiting for ever. The
  // ordinary client is used again, and the released manifest lets the layer through.
  status = sync_map_assets(*h.app, site());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->ready);
}

TEST_F(MinimapSyncOverHttp, ATricklingLayerIsCutOffAndTheCachedCopyKept) {
  serve(manifest_of({{"base", "base.png"}, {"water", "water.png"}}));
  // A small copy whose size differs from the 800 bytes announced, so that the HEAD answer leads to
  // a download, and a fallback exists when that is cut off.
  const std::string cached = make_png(16, 16, 7);
  h.put("base.png", cached);
  // A newer copy (another size), sent one byte every 50 ms: 40 s for the whole of it.
  service_.trickle_layer("base.png", std::string(800, 'n'), std::chrono::milliseconds(50));
  service_.put_layer("water.png", water_png_);
  MapSyncSite limited = site();
  // At least 1024 bytes a second, judged over one second. One byte every 50 ms is 20 bytes a
  // second, far below it, so the transfer should be dropped soon after that second.
  limited.layer_min_rate = {1024, std::chrono::seconds(1)};

  // Two calls: the second joins the run, which the trickle must not hold.
  Result<MapAssetsStatus> first = fail("not run"), second = fail("not run");
  std::string log;
  ::testing::internal::CaptureStderr();
  std::thread a([&] { first = sync_map_assets(*h.app, limited); });
  // The layer request shows that the first run is now inside the slow download, which is where the
  // second call has to find it.
  ASSERT_TRUE(service_.wait_for("GET", "/assets/map/base.png", 1, std::chrono::seconds(10)));
  std::thread b([&] { second = sync_map_assets(*h.app, limited); });
  a.join();
  b.join();
  log = ::testing::internal::GetCapturedStderr();
  // Both runs ended long before the trickle could have.
  EXPECT_LT(service_.trickled_bytes(), 800u / 2);

  for (const auto* status : {&first, &second}) {
    ASSERT_TRUE(*status) << status->error();
    EXPECT_TRUE((*status)->ready);
    EXPECT_EQ((*status)->paths, (std::map<std::string, std::string>{{"base", url("base.png")}, {"water", url("water.png")}}));
  }
  EXPECT_EQ(read_file(h.map_dir() / "base.png"), cached);
  EXPECT_EQ(read_file(h.map_dir() / "water.png"), water_png_);
  EXPECT_FALSE(fs::exists(h.map_dir() / "base.png.part"));
  // The one run reports the cut-off download as an interrupted one, and says what cut it.
  auto lines = lines_of(log);
  // Exactly one such line for two calls, because the joined call neither downloads nor reports
  // anything itself.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("[map] download interrupted: "); }),
            1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[map] /assets/map/base.png was not downloadable at the minimum speed"),
            1)
      << log;
  EXPECT_EQ(service_.count("GET", "/assets/map/base.png"), 1u);
}

// Bursts of 4 KiB every 400 ms: about 10 KiB a second, which curl's low-speed check (1 KiB a
// second over 1 s here) never sees as slow, for a 96 KiB layer that would take about 10 s whole.
// Cases: the layer's own deadline (0.5 s plus its declared size at 96 KiB a second) and the whole
// run's limit (1.5 s) with a second layer behind it that is then never requested.
TEST_F(MinimapSyncOverHttp, ABurstingLayerIsCutAtItsDeadlineAndTheCachedCopiesKept) {
  struct Case {
    const char* name;
    // The rate used to turn a declared size into a deadline, in bytes a second. The allowance
    // below is added to the result.
    std::uint64_t floor_rate;
    std::chrono::milliseconds allowance;
    std::chrono::milliseconds sync_limit;
  };
  // In the first case a layer gets 0.5 s plus 96 KiB at 96 KiB a second, so 1.5 s, and the run
  // limit of ten minutes stays out of the way. In the second, a floor of one byte a second and a
  // ten-minute allowance put the layer's deadline far off, so the 1.5 s for the whole run is what
  // cuts.
  const Case cases[] = {
      {"layer deadline", 96 * 1024, std::chrono::milliseconds(500), std::chrono::minutes(10)},
      {"run limit", 1, std::chrono::minutes(10), std::chrono::milliseconds(1500)},
  };
  const std::string bursting(96 * 1024, 'n');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own cache folder, while the service is shared between them. That is why
    // the request log is cleared and the byte counter, which keeps growing, is read before the
    // case begins.
    Harness run;
    serve(manifest_of({{"base", "base.png"}, {"water", "water.png"}}));
    const std::string cached_base = make_png(16, 16, 7), cached_water = make_png(8, 8, 9);
    run.put("base.png", cached_base);
    run.put("water.png", cached_water);
    const std::size_t served_before = service_.trickled_bytes();
    service_.trickle_layer("base.png", bursting, std::chrono::milliseconds(400), 4096);
    service_.trickle_layer("water.png", bursting, std::chrono::milliseconds(400), 4096);
    service_.clear_requests();
    MapSyncSite limited = site();
    // The bursts stay above this rate on average, so the low-speed check remains active without
    // being the limit that ends the download.
    limited.layer_min_rate = {1024, std::chrono::seconds(1)};
    limited.layer_floor_rate = c.floor_rate;
    limited.layer_allowance = c.allowance;
    limited.sync_limit = c.sync_limit;

    // Two calls: the second joins the run, which the bursts must not hold.
    Result<MapAssetsStatus> first = fail("not run"), second = fail("not run");
    ::testing::internal::CaptureStderr();
    std::thread a([&] { first = sync_map_assets(*run.app, limited); });
    ASSERT_TRUE(service_.wait_for("GET", "/assets/map/base.png", 1, std::chrono::seconds(10)));
    std::thread b([&] { second = sync_map_assets(*run.app, limited); });
    a.join();
    b.join();
    auto lines = lines_of(::testing::internal::GetCapturedStderr());

    // Cut off: only part of what the downloads would have taken went out.
    const std::size_t served = service_.trickled_bytes() - served_before;
    // Two downloads when each layer has its own deadline, one when the run limit stops everything
    // after base. The bound scales with that number.
    const std::size_t gets = service_.count("GET", "/assets/map/base.png") + service_.count("GET", "/assets/map/water.png");
    // In 1.5 s about four bursts of 4 KiB go out, some 16 KiB per download, against a bound of 48
    // KiB for each.
    EXPECT_LT(served, gets * bursting.size() / 2) << served << " bytes in " << gets << " downloads";
    for (const auto* status : {&first, &second}) {
      ASSERT_TRUE(*status) << status->error();
      // Both layers still have their older copies, so cutting every download leaves the status
      // ready.
      EXPECT_TRUE((*status)->ready);
      EXPECT_EQ((*status)->paths,
                (std::map<std::string, std::string>{{"base", url("base.png")}, {"water", url("water.png")}}));
    }
    EXPECT_EQ(read_file(run.map_dir() / "base.png"), cached_base);
    EXPECT_EQ(read_file(run.map_dir() / "water.png"), cached_water);
    EXPECT_FALSE(fs::exists(run.map_dir() / "base.png.part"));
    EXPECT_FALSE(fs::exists(run.map_dir() / "water.png.part"));
    // The one run reports each cut-off download as an interrupted one, and says what cut it.
    auto count_starting = [&](const std::string& start) {
      return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
    };
    const bool run_limit = std::string(c.name) == "run limit";
    // Only a download that had started counts as interrupted, so the run limit gives one line and
    // the separate deadlines give two.
    EXPECT_EQ(count_starting("[map] download interrupted: "), run_limit ? 1 : 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         std::string("[map] /assets/map/base.png was not downloadable within ") +
                             (run_limit ? "the synchronisation's time limit" : "its time limit")),
              1);
    if (run_limit) {
      // Past the run's limit the next layer is not requested; its older copy is offered.
      EXPECT_EQ(service_.count("GET", "/assets/map/water.png"), 0u);
      // The layer is reported as a failed GET although no GET was sent, as the count of zero just
      // above shows.
      EXPECT_EQ(count_starting("[map] GET /assets/map/water.png failed: "), 1);
    } else {
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "[map] /assets/map/water.png was not downloadable within its time limit"),
                1);
    }
  }
}

// Looks at the limits set on the requests themselves, with the defaults of MapSyncSite, instead of
// waiting for them to run out.
TEST(MinimapSyncRules, LayerRequestsCarryTheirLimits) {
  Harness h;
  // Three bytes, against the Content-Length of 5 in the scripted HEAD answer. The mismatch is what
  // makes a GET follow, so both kinds of request can be inspected.
  h.put("base.png", "old");
  const std::string served = map_manifest_to_json(manifest_of({{"base", "base.png"}}));
  auto client = std::make_shared<ScriptedClient>([&served](const HttpRequest& request, const HttpStream* stream) {
    HttpResponse head;
    head.status = 200;
    if (request.url.ends_with("/api/map/assets")) return ScriptedClient::stream_answer(stream, head, served);
    head.headers = {{"Content-Length", "5"}};
    return ScriptedClient::stream_answer(stream, head, request.method == "HEAD" ? "" : "fresh");
  });
  MapSyncSite site;
  site.client = client;
  site.base_url = "http://service.test";
  ::testing::internal::CaptureStderr();
  auto status = sync_map_assets(*h.app, site);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(status);
  // The checks in the loop would pass without a word if no layer request were sent, so each kind
  // has to be seen at least once.
  bool saw_head = false, saw_get = false;
  for (const auto& r : client->requests()) {
    if (!r.url.ends_with("/assets/map/base.png")) continue;
    if (r.method == "HEAD") {
      saw_head = true;
      // A HEAD carries no body whose size could set a deadline, so it has one fixed timeout.
      EXPECT_EQ(r.timeout, kMapHeadTimeout);
    } else {
      saw_get = true;
      ASSERT_TRUE(r.min_rate);
      EXPECT_EQ(r.min_rate->bytes_per_second, 16 * 1024);
      EXPECT_EQ(r.min_rate->window, std::chrono::seconds(20));
      // Never longer than 30 s plus the size cap at 16 KiB a second.
      ASSERT_TRUE(r.timeout);
      // 64 MiB divided by 16 KiB a second is 4096 seconds, and the fixed 30 seconds come on top.
      EXPECT_LE(*r.timeout, std::chrono::seconds(30 + 4096));
    }
  }
  EXPECT_TRUE(saw_head && saw_get);
}

// Against the local companion service over HTTPS (the service that `make run` starts), with its
// own manifest and PNG layers.
TEST(MinimapSyncOverHttps, CachesTheLocalServicesLayersAndIdentifiesOnlyTheManifestRequest) {
  auto started = fake::FakeService::start();
  ASSERT_TRUE(started) << started.error();
  auto& service = **started;
  platform::CurlOptions options;
  // Without the service's own CA file the client would not accept its certificate, and each
  // request would fail.
  options.extra_ca_file = service.ca_file().string();
  MapSyncSite site;
  site.client = platform::make_curl_http_client(options);
  site.base_url = service.base_url();
  site.identification = account::client_identification_headers();
  Harness h;

  ::testing::internal::CaptureStderr();
  auto status = sync_map_assets(*h.app, site);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(log, "");
  EXPECT_TRUE(status->ready);
  ASSERT_EQ(status->layers.size(), 4u);
  for (const auto& layer : status->layers) {
    SCOPED_TRACE(layer.id);
    std::string name = layer.path.substr(kMapAssetPrefix.size());
    EXPECT_EQ(status->paths.at(layer.id), url(name));
    // The layer is fetched again directly with the same client, so that the cached file is
    // compared with what the service really sends. These requests carry no headers set by the test
    // and so also meet the check on the service's log below.
    platform::HttpRequest request;
    request.url = service.base_url() + layer.path;
    auto served = site.client->execute(request);
    ASSERT_TRUE(served) << served.error();
    std::string cached = read_file(h.map_dir() / name);
    EXPECT_EQ(cached, served->body);
    // The first eight bytes of any PNG file, which rules out an error page that was stored and
    // served alike.
    EXPECT_TRUE(cached.starts_with("\x89PNG\r\n\x1a\n"));
  }
  auto manifest = service.requests_to("/api/map/assets");
  ASSERT_EQ(manifest.size(), 1u);
  std::vector<std::string> own;
  for (const auto& name : manifest[0].header_names())
    if (name.starts_with("X-Client-") || name == "Authorization") own.push_back(name);
  // Here the order matters as well: the names must arrive in the sequence in which they were set.
  EXPECT_THAT(own, ElementsAre("X-Client-App", "X-Client-Version", "X-Client-OS"));
  for (const auto& r : service.requests()) {
    if (r.path == "/api/map/assets") continue;
    for (const auto& name : r.header_names())
      EXPECT_FALSE(name.starts_with("X-Client-") || name == "Authorization") << r.method << " " << r.path;
  }

  // Run again: every layer is current by its HEAD answer; nothing is downloaded.
  service.clear_log();
  status = sync_map_assets(*h.app, site);
  ASSERT_TRUE(status && status->ready);
  for (const auto& r : service.requests())
    EXPECT_TRUE(r.path == "/api/map/assets" || r.method == "HEAD") << r.method << " " << r.path;
  // One manifest request and one HEAD for each of the four layers.
  EXPECT_EQ(service.requests().size(), 5u);
}

// ---------------------------------------------------------------------------------------------
// Rules checked with a scripted client.

HttpResponse answer(int status, platform::HttpHeaders headers = {}) {
  // Only the head of an answer. A body has to go through ScriptedClient::stream_answer, the way
  // the real client delivers it.
  HttpResponse r;
  r.status = status;
  r.headers = std::move(headers);
  return r;
}

bool ends_with(const std::string& text, std::string_view tail) { return text.ends_with(tail); }

// Wraps a client that lives on the test's stack. The deleter does nothing, so the shared pointer
// does not own it, and the client has to outlive the site and each run that uses it.
MapSyncSite scripted_site(ScriptedClient& client) {
  MapSyncSite s;
  s.client = std::shared_ptr<platform::HttpClient>(&client, [](platform::HttpClient*) {});
  s.base_url = "https://service.test";
  s.identification = account::client_identification_headers();
  return s;
}

// The cached file is 123 bytes long and only the Content-Length of the HEAD answer varies. Whether
// a GET follows shows how that value was read.
TEST(MinimapSyncRules, HeadContentLengthDecidesWhetherTheCopyIsCurrent) {
  struct Case {
    std::optional<std::string> length;  // nullopt: no header
    bool downloads;
  };
  // A missing length keeps the copy, and so do values with a byte such as 0x80 or 0x01, which act
  // like a missing header. Readable text that does not come out as 123 triggers a download: an
  // empty value, a leading space, a tab between digits, a lone sign. A leading plus is accepted.
  // 18446744073709551616 is two to the power of 64, one more than an unsigned 64-bit number holds,
  // and counts as different, not as wrapped to zero.
  const Case cases[] = {
      {std::nullopt, false}, {"123", false}, {"+123", false}, {"12\x80", false}, {"\x01", false},
      {"124", true},         {" 123", true}, {"-0", true},    {"", true},      {"+", true},
      {"-", true},           {"1\t23", true}, {"123456789012345678901", true}, {"18446744073709551616", true},
  };
  auto manifest = map_manifest_to_json(manifest_of({{"base", "base.png"}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length.value_or("(none)"));
    Harness h;
    h.put("base.png", std::string(123, 'o'));
    ScriptedClient client([&](const HttpRequest& r, const HttpStream* s) -> Result<HttpResponse> {
      if (ends_with(r.url, "/api/map/assets")) return ScriptedClient::stream_answer(s, answer(200), manifest);
      if (r.method == "HEAD") {
        platform::HttpHeaders headers;
        if (c.length) headers.emplace_back("Content-Length", *c.length);
        return answer(200, headers);
      }
      return ScriptedClient::stream_answer(s, answer(200), "new bytes");
    });
    auto status = sync_map_assets(*h.app, scripted_site(client));
    ASSERT_TRUE(status && status->ready);
    bool downloaded = false;
    // The recorded requests are searched as well as the file, so a download that failed and left
    // the old bytes in place would not pass for a copy judged current.
    for (const auto& r : client.requests()) downloaded |= r.method == "GET" && ends_with(r.url, "/base.png");
    EXPECT_EQ(downloaded, c.downloads);
    EXPECT_EQ(read_file(h.map_dir() / "base.png"), c.downloads ? "new bytes" : std::string(123, 'o'));
  }
}

TEST(MinimapSyncRules, FailedHeadThenFailedGetStillOffersTheOlderCopy) {
  auto manifest = map_manifest_to_json(manifest_of({{"base", "base.png"}}));
  // A redirect, a client error and a server error on the HEAD all have the same effect: the layer
  // is not taken for current and a GET is tried.
  for (int head_status : {301, 404, 503}) {
    Harness h;
    h.put("base.png", "old");
    ScriptedClient client([&](const HttpRequest& r, const HttpStream* s) -> Result<HttpResponse> {
      if (ends_with(r.url, "/api/map/assets")) return ScriptedClient::stream_answer(s, answer(200), manifest);
      if (r.method == "HEAD") return answer(head_status);
      return ScriptedClient::stream_answer(s, answer(500), "<html>");
    });
    ::testing::internal::CaptureStderr();
    auto status = sync_map_assets(*h.app, scripted_site(client));
    auto log = lines_of(::testing::internal::GetCapturedStderr());
    ASSERT_TRUE(status && status->ready) << head_status;
    EXPECT_EQ(status->paths.at("base"), url("base.png"));
    // The failed HEAD leaves no trace in the log. Only the GET is reported, since it decides
    // whether the layer could be refreshed.
    EXPECT_THAT(log, ElementsAre("[map] GET /assets/map/base.png -> HTTP 500 Internal Server Error"));
    // The body of an error answer must not end up in the layer file.
    EXPECT_EQ(read_file(h.map_dir() / "base.png"), "old");
  }
}

TEST(MinimapSyncRules, ManifestChoiceAndItsLines) {
  // The cached and the served manifest name different files, so the layers in the status tell
  // which of the two was used.
  const MapManifest cached = manifest_of({{"base", "cached.png"}});
  const MapManifest served = manifest_of({{"base", "served.png"}});
  struct Case {
    const char* what;
    std::function<Result<HttpResponse>(const HttpStream*)> service;
    // The text of the cached manifest before the run. Without a value there is no such file.
    std::optional<std::string> cache_file;
    std::vector<std::string> lines;  // the manifest's lines (prefixes)
    MapManifest used;
  };
  const std::string served_text = map_manifest_to_json(served);
  const Case cases[] = {
      {"valid answer", [&](auto* s) { return ScriptedClient::stream_answer(s, answer(200), served_text); },
       map_manifest_to_json(cached), {}, served},
      {"HTTP error, no cache", [&](auto* s) { return ScriptedClient::stream_answer(s, answer(500), "{}"); },
       std::nullopt,
       {"[site] public GET /api/map/assets -> HTTP 500 Internal Server Error",
        "[map] using built-in map manifest fallback"},
       builtin_map_manifest()},
      {"odd status", [&](auto* s) { return ScriptedClient::stream_answer(s, answer(599), "{}"); },
       map_manifest_to_json(cached),
       {"[site] public GET /api/map/assets -> HTTP 599 <unknown status code>", "[map] using cached map manifest"},
       cached},
      {"not JSON, cache", [&](auto* s) { return ScriptedClient::stream_answer(s, answer(200), "<html>"); },
       map_manifest_to_json(cached),
       {"[site] public GET /api/map/assets returned non-JSON body: ", "[map] using cached map manifest"}, cached},
      {"invalid manifest, cache",
       [&](auto* s) {
         // This answer is well-formed JSON, but its only layer is water and there is no base. The
         // log therefore speaks of an invalid manifest and not of a non-JSON body.
         return ScriptedClient::stream_answer(s, answer(200), map_manifest_to_json(manifest_of({{"water", "w.png"}})));
       },
       map_manifest_to_json(cached), {"[map] site returned an invalid map manifest", "[map] using cached map manifest"},
       cached},
      {"opacity beyond the float range, cache",  // the cached manifest stays the offline fallback
       [&](auto* s) {
         // 1e39 can be read as a double but lies above the largest float, about 3.4e38. The
         // manifest has to be refused as a whole, because storing it would replace a usable cached
         // one.
         return ScriptedClient::stream_answer(
             s, answer(200),
             R"({"layers":[{"id":"base","path":"/assets/map/served.png","alt":"","opacity":1e39,"label":""}]})");
       },
       map_manifest_to_json(cached), {"[map] site returned an invalid map manifest", "[map] using cached map manifest"},
       cached},
      {"above the size cap, cache",
       [&](auto* s) {
         // The padding alone is as long as the cap, so the JSON around it takes the answer just
         // past the limit. The text is otherwise well formed, which leaves the size as the reason
         // for this message.
         return ScriptedClient::stream_answer(
             s, answer(200), R"({"layers":[],"pad":")" + std::string(account::kServiceAnswerCap, 'p') + R"("})");
       },
       map_manifest_to_json(cached),
       {"[site] public GET /api/map/assets returned non-JSON body: the answer is larger than 4 MiB",
        "[map] using cached map manifest"},
       cached},
      {"nested too deep, cache",
       [&](auto* s) {
         // The brackets are balanced, so it is the nesting limit of 64 that turns the text away.
         // The message says so, instead of naming a syntax error.
         return ScriptedClient::stream_answer(s, answer(200), std::string(100000, '[') + std::string(100000, ']'));
       },
       map_manifest_to_json(cached),
       {"[site] public GET /api/map/assets returned non-JSON body: JSON nested deeper than 64 levels",
        "[map] using cached map manifest"},
       cached},
      {"unreachable, broken cache", [&](auto*) -> Result<HttpResponse> { return fail("Could not connect"); },
       std::string("{\"layers\":"),
       {"[site] public GET /api/map/assets failed: Could not connect", "[map] using built-in map manifest fallback"},
       builtin_map_manifest()},
      {"unreachable, invalid cache", [&](auto*) -> Result<HttpResponse> { return fail("Could not connect"); },
       map_manifest_to_json(manifest_of({{"notbase", "x.png"}})),
       {"[site] public GET /api/map/assets failed: Could not connect", "[map] using built-in map manifest fallback"},
       builtin_map_manifest()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    if (c.cache_file) h.put("map-manifest.json", *c.cache_file);
    ScriptedClient client([&](const HttpRequest& r, const HttpStream* s) -> Result<HttpResponse> {
      if (ends_with(r.url, "/api/map/assets")) return c.service(s);
      // Layer requests fail in each case, and none of the layers is cached. So at least one layer
      // line follows the manifest's lines, and the check on the line after them has something to
      // read.
      return fail("offline");
    });
    ::testing::internal::CaptureStderr();
    auto status = sync_map_assets(*h.app, scripted_site(client));
    auto log = lines_of(::testing::internal::GetCapturedStderr());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->layers, c.used.layers);
    ASSERT_GE(log.size(), c.lines.size());
    for (std::size_t i = 0; i < c.lines.size(); ++i) EXPECT_THAT(log[i], StartsWith(c.lines[i]));
    EXPECT_THAT(log[c.lines.size()], StartsWith("[map] GET ")) << "only layer lines follow";
    // The cache file is replaced only by a valid service manifest.
    std::string expected_cache = c.used == served ? served_text : c.cache_file.value_or("");
    EXPECT_EQ(fs::exists(h.map_dir() / "map-manifest.json") ? read_file(h.map_dir() / "map-manifest.json") : "",
              expected_cache);
  }
}

TEST(MinimapSyncRules, DownloadCapIsSixtyFourMebibytes) {
  auto manifest = map_manifest_to_json(manifest_of({{"base", "base.png"}}));
  // Made once and pointed to from the cases, because each string holds about 64 MiB.
  const std::string exact(kMapDownloadCap, 'm');
  const std::string over(kMapDownloadCap + 1, 'm');
  struct Case {
    const char* what;
    const std::string* body;
    bool declare_length;
    bool accepted;
  };
  const Case cases[] = {
      {"declared one byte over", &over, true, false},
      {"streamed one byte over", &over, false, false},
      {"exactly the cap", &exact, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    // Counts only the chunks the sync accepted, which shows how early it stopped reading.
    std::size_t chunks_taken = 0;
    ScriptedClient client([&](const HttpRequest& r, const HttpStream* s) -> Result<HttpResponse> {
      if (ends_with(r.url, "/api/map/assets")) return ScriptedClient::stream_answer(s, answer(200), manifest);
      platform::HttpHeaders headers;
      if (c.declare_length) headers.emplace_back("Content-Length", std::to_string(c.body->size()));
      // A false return from on_head means that the sync wants no body. With a declared length over
      // the cap, that happens before the first chunk.
      if (!s->on_head(answer(200, headers))) return answer(200, headers);
      // Sends one mebibyte at a time. The body that is one byte over takes 65 steps, and the last
      // chunk is a single byte.
      for (std::size_t at = 0; at < c.body->size(); at += 1 << 20) {
        if (!s->on_chunk(std::string_view(*c.body).substr(at, 1 << 20))) break;
        ++chunks_taken;
      }
      return answer(200, headers);
    });
    ::testing::internal::CaptureStderr();
    auto status = sync_map_assets(*h.app, scripted_site(client));
    auto log = lines_of(::testing::internal::GetCapturedStderr());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->ready, c.accepted);
    if (c.accepted) {
      EXPECT_EQ(fs::file_size(h.map_dir() / "base.png"), kMapDownloadCap);
      EXPECT_TRUE(log.empty());
    } else {
      // No older copy was planted here, so a refused download leaves the layer without a file and
      // the status not ready.
      EXPECT_FALSE(fs::exists(h.map_dir() / "base.png"));
      EXPECT_THAT(log, ElementsAre("[map] /assets/map/base.png was not downloadable within the size cap"));
      // Declared: nothing read. Streamed: the 64 whole mebibytes, the crossing chunk refused.
      EXPECT_EQ(chunks_taken, c.declare_length ? 0u : 64u);
    }
  }
}

// The connection breaks after a good head and seven bytes of body. The partial bytes must not
// replace the older copy, the temporary file has to go, and the log gives first the cause and then
// the layer it hit.
TEST(MinimapSyncRules, InterruptedDownloadWritesTwoLinesAndFallsBack) {
  auto manifest = map_manifest_to_json(manifest_of({{"base", "base.png"}}));
  Harness h;
  h.put("base.png", "old");
  ScriptedClient client([&](const HttpRequest& r, const HttpStream* s) -> Result<HttpResponse> {
    if (ends_with(r.url, "/api/map/assets")) return ScriptedClient::stream_answer(s, answer(200), manifest);
    // 999 differs from the three bytes of the cached copy, which is what gets the download
    // started.
    if (r.method == "HEAD") return answer(200, {{"Content-Length", "999"}});
    s->on_head(answer(200));
    s->on_chunk("partial");
    return fail("Connection reset by peer");
  });
  ::testing::internal::CaptureStderr();
  auto status = sync_map_assets(*h.app, scripted_site(client));
  auto log = lines_of(::testing::internal::GetCapturedStderr());
  ASSERT_TRUE(status && status->ready);
  EXPECT_THAT(log, ElementsAre("[map] download interrupted: Connection reset by peer",
                               "[map] /assets/map/base.png was not downloadable without interruption"));
  EXPECT_EQ(read_file(h.map_dir() / "base.png"), "old");
  EXPECT_FALSE(fs::exists(h.map_dir() / "base.png.part"));
}

// A failure to store the file is treated differently from a failed download: the layer counts as
// failed although an older copy is there. The run goes on, and water, which has no copy yet, is
// still fetched and offered.
TEST(MinimapSyncRules, AFailedWriteFailsTheLayerEvenWithAnOlderCopy) {
  auto manifest = map_manifest_to_json(manifest_of({{"base", "base.png"}, {"water", "water.png"}}));
  Harness h;
  h.put("base.png", "old");
  // A directory with the name of the temporary file cannot be opened for writing, so the write
  // fails whatever rights the test runs with.
  fs::create_directories(h.map_dir() / "base.png.part");  // the temporary file cannot be written
  ScriptedClient client([&](const HttpRequest& r, const HttpStream* s) -> Result<HttpResponse> {
    if (ends_with(r.url, "/api/map/assets")) return ScriptedClient::stream_answer(s, answer(200), manifest);
    if (r.method == "HEAD") return answer(200, {{"Content-Length", "4"}});
    return ScriptedClient::stream_answer(s, answer(200), "new!");
  });
  ::testing::internal::CaptureStderr();
  auto status = sync_map_assets(*h.app, scripted_site(client));
  auto log = lines_of(::testing::internal::GetCapturedStderr());
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->ready);
  EXPECT_THAT(status->failed, ElementsAre("base"));
  EXPECT_EQ(status->paths, (std::map<std::string, std::string>{{"water", url("water.png")}}));
  EXPECT_THAT(log, ElementsAre(StartsWith("[map] could not cache base.png: ")));
  // The old file is left out of the status but is not touched on disk.
  EXPECT_EQ(read_file(h.map_dir() / "base.png"), "old");
}

// Three conditions end a run with an error instead of a status: no asset server port, no cache
// directory, and a map folder that cannot be created. Anything that goes wrong later is reported
// through the status and the log.
TEST(MinimapSyncRules, RunFailsWholeOnlyWithoutCacheFolderOrServer) {
  ScriptedClient client([](const HttpRequest&, const HttpStream*) -> Result<HttpResponse> { return fail("offline"); });
  {
    Harness h(/*with_port=*/false);
    auto status = ensure_map_assets(*h.app, scripted_site(client));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "map asset server not running");
    EXPECT_TRUE(fs::is_directory(h.map_dir())) << "the cache folder is made first";
    ::testing::internal::CaptureStderr();
    // The startup path has no caller to hand an error to, so it writes the same error to stderr.
    // The line is already there when the call returns.
    map_startup_refresh(h.app);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[map] startup refresh failed: map asset server not running\n");
  }
  {
    Harness h;
    h.app->cache_dir.reset();
    auto status = sync_map_assets(*h.app, scripted_site(client));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "no cache dir: no cache directory");
  }
  {
    Harness h;
    // A plain file occupies the path of the cache folder, so the map folder below it cannot be
    // made.
    write_file(h.temp.path() / "cache", "a file where the folder belongs");
    auto status = sync_map_assets(*h.app, scripted_site(client));
    ASSERT_FALSE(status);
    EXPECT_THAT(status.error(), StartsWith("could not create " + h.map_dir().string() + ": "));
  }
  // One client serves all three cases, so its empty request list shows that each of these
  // conditions is checked before the network is used.
  EXPECT_TRUE(client.requests().empty());
}

// What the cache holds, read without the network: the cached manifest when it is usable, else
// the built-in one; a layer is offered when its file is there. Nothing is written, on disk or stderr.
TEST(MinimapSyncRules, CachedStatusReadsOnlyTheCache) {
  const MapManifest cached_manifest = manifest_of({{"base", "base.png"}, {"water", "water.png"}});
  const MapManifest builtin = builtin_map_manifest();
  struct Case {
    const char* what;
    std::optional<std::string> manifest_file;
    std::vector<std::string> layer_files;
    // Points to the manifest whose layers the status should list, either the cached one or the
    // built-in one.
    const MapManifest* used;
    std::vector<std::string> offered;
  };
  // In the last case the cached text is valid JSON with no layers in it, so the built-in manifest
  // takes over. The planted file is the one its base layer names, so that single layer is offered.
  const Case cases[] = {
      {"empty cache", std::nullopt, {}, &builtin, {}},
      {"cached manifest, every layer", map_manifest_to_json(cached_manifest), {"base.png", "water.png"}, &cached_manifest,
       {"base", "water"}},
      {"cached manifest, one layer", map_manifest_to_json(cached_manifest), {"water.png"}, &cached_manifest, {"water"}},
      {"unusable cached manifest", "{\"layers\":[]}", {"gateway-20260809v1.webp"}, &builtin, {"base"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    fs::create_directories(h.map_dir());
    if (c.manifest_file) write_file(h.map_dir() / "map-manifest.json", *c.manifest_file);
    for (const auto& name : c.layer_files) h.put(name, "layer");
    ::testing::internal::CaptureStderr();
    auto status = cached_map_assets_status(*h.app);
    // An unusable cached manifest is passed over without a line, unlike in a sync run, which
    // reports the fallback it chose.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->layers, c.used->layers);
    std::map<std::string, std::string> paths;
    std::vector<std::string> failed;
    // Works out the expected status from the case: a layer is either offered with its URL or
    // listed as failed, in manifest order and never in both.
    for (const auto& layer : c.used->layers) {
      const bool offered = std::find(c.offered.begin(), c.offered.end(), layer.id) != c.offered.end();
      if (offered) paths[layer.id] = url(*map_asset_file_name(layer.path));
      else failed.push_back(layer.id);
    }
    EXPECT_EQ(status->paths, paths);
    EXPECT_EQ(status->failed, failed);
    EXPECT_EQ(status->ready, failed.empty());
    // Reading the status must not create a manifest file where there was none, even when the
    // built-in one is used.
    EXPECT_EQ(fs::exists(h.map_dir() / "map-manifest.json"), c.manifest_file.has_value());
  }
  // The cached view needs the port as much as a run does, because its answer consists of URLs, and
  // it refuses with the same message.
  Harness no_server(/*with_port=*/false);
  auto refused = cached_map_assets(*no_server.app);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "map asset server not running");
}

TEST(MinimapSyncRules, StatusJsonIsTheCommandAnswer) {
  auto manifest = map_manifest_to_json(manifest_of({{"base", "base.png"}}));
  Harness h;
  ScriptedClient client([&](const HttpRequest& r, const HttpStream* s) -> Result<HttpResponse> {
    if (ends_with(r.url, "/api/map/assets")) return ScriptedClient::stream_answer(s, answer(200), manifest);
    return ScriptedClient::stream_answer(s, answer(200), "png");
  });
  auto answer_json = ensure_map_assets(*h.app, scripted_site(client));
  ASSERT_TRUE(answer_json);
  // Compares the exact text, so the order of the keys counts too. The opacity is kept as a float
  // and has to come out as 0.8, not as the longer digits the float would show when widened to a
  // double.
  EXPECT_EQ(json_to_string(*answer_json),
            R"({"ready":true,"paths":{"base":"http://127.0.0.1:4242/base.png"},"layers":[)"
            R"({"id":"base","path":"/assets/map/base.png","alt":"base alt","opacity":0.8,"label":"base"}],"failed":[]})");
  auto requests = client.requests();
  // With an empty cache no HEAD is sent, so the second request is already the GET for the layer.
  ASSERT_EQ(requests.size(), 2u);
  // The manifest request: the identification headers in their order and no token; the layer
  // request: nothing of the program's own.
  EXPECT_EQ(requests[0].url, "https://service.test/api/map/assets");
  // The headers are compared as a sequence, so their order is checked together with their values.
  EXPECT_EQ(requests[0].headers, (platform::HttpHeaders{
                                     {"X-Client-App", "companion"}, {"X-Client-Version", "0.2.25"}, {"X-Client-OS", "windows"}}));
  EXPECT_FALSE(requests[0].bearer);
  EXPECT_EQ(requests[1].url, "https://service.test/assets/map/base.png");
  EXPECT_TRUE(requests[1].headers.empty());
  EXPECT_FALSE(requests[1].bearer);
}

}  // namespace
}  // namespace tarn::minimap
