/*
 * Gives the minimap tests noise images, temporary folders, a scripted HTTP client and a real HTTP
 * server on the loopback address. The server's handlers run on other threads than the test, so
 * manifest, layers, hold flag and request log are shared under mutex_. A request is logged before
 * it is answered, and changed_ then wakes wait_for(), so a test can see a request whose answer is
 * still held. stop() lets held answers go before it joins the server thread.
 */
#include "fixture.hpp"

#include "tarn/fake/fake_service.hpp"

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <random>
#include <sstream>

namespace tarn::minimap::fixture {

namespace {

}  // namespace

// The generator's output is fixed by the C++ standard, so equal seeds give the same sequence of
// values.
std::string make_png(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  // Noise, so the image does not compress and its size is what the test asks for.
  std::mt19937 random(seed);
  return fake::make_png(width, height, [&](std::uint32_t, std::uint32_t) { return static_cast<std::uint32_t>(random()); });
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the six X characters, so it needs a writable string of our
  // own.
  std::string pattern = (std::filesystem::temp_directory_path() / "tarn-minimap-XXXXXX").string();
  path_ = ::mkdtemp(pattern.data());
}

TempDir::~TempDir() {
  // The error_code overload reports failure without an exception, which must not leave a
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// Header names ignore case, so "content-type" finds "Content-Type". The sizes are compared first
// because std::equal would otherwise read past the end of a shorter name.
bool Recorded::has_header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return true;
  return false;
}

Result<platform::HttpResponse> ScriptedClient::execute(const platform::HttpRequest& request,
                                                       const platform::HttpStream* stream) {
  {
    // The lock covers only the log. The handler runs without it, so it may block or call
    // requests() while other calls go on.
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  return handler_(request, stream);
}

std::vector<platform::HttpRequest> ScriptedClient::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Without a stream the whole body is put in the response. With one, the body goes out in pieces
// and the returned head does not get it: 10 bytes with a piece of 4 arrive as 4, 4 and 2. A
// callback that returns false ends the delivery early. piece must be above zero, or the loop would
// not advance.
Result<platform::HttpResponse> ScriptedClient::stream_answer(const platform::HttpStream* stream,
                                                             platform::HttpResponse head, const std::string& body,
                                                             std::size_t piece) {
  if (!stream) {
    head.body = body;
    return head;
  }
  if (stream->on_head && !stream->on_head(head)) return head;
  for (std::size_t at = 0; at < body.size(); at += piece)
    if (stream->on_chunk && !stream->on_chunk(std::string_view(body).substr(at, piece))) return head;
  return head;
}

FakeMapService::FakeMapService() : server_(std::make_unique<httplib::Server>()) {
  auto headers_of = [](const httplib::Request& request) {
    platform::HttpHeaders out;
    for (const auto& [key, value] : request.headers) out.emplace_back(key, value);
    return out;
  };
  server_->Get("/api/map/assets", [this, headers_of](const httplib::Request& request, httplib::Response& response) {
    // Must come before the lock below, since record() takes mutex_ itself.
    record(request.method, request.path, headers_of(request));
    std::unique_lock lock(mutex_);
    // Waiting gives up mutex_, so the test can still call set_manifest() during a hold; status and
    // body are read afterwards and show that change.
    changed_.wait(lock, [this] { return !hold_; });
    response.status = manifest_status_;
    response.set_content(manifest_body_, "application/json");
  });
  server_->Get(R"(/assets/map/(.+))", [this, headers_of](const httplib::Request& request, httplib::Response& response) {
    record(request.method, request.path, headers_of(request));
    std::lock_guard lock(mutex_);
    // The captured part of the path is the layer's name: /assets/map/base.png looks up "base.png".
    auto found = layers_.find(request.matches[1]);
    if (found == layers_.end()) {
      response.status = 404;
      return;
    }
    if (found->second.trickle.count() > 0) {
      // The provider runs after this handler has returned and released mutex_, so it holds its own
      // copy of the bytes and never touches layers_.
      auto bytes = std::make_shared<std::string>(found->second.bytes);
      auto pause = found->second.trickle;
      auto burst = found->second.burst;
      auto sent = trickled_;
      response.set_content_provider(bytes->size(), "image/png",
                                     [bytes, pause, burst, sent](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                       // Pauses before each burst, the first included. 10 bytes
                                       // with a burst of 4 go out as 4, 4 and 2, and only
                                       // successful writes are counted.
                                       std::this_thread::sleep_for(pause);
                                       std::size_t n = std::min(burst, bytes->size() - offset);
                                       if (!sink.write(bytes->data() + offset, n)) return false;
                                       *sent += n;
                                       return true;
                                     });
      return;
    }
    if (!found->second.chunked) {
      response.set_content(found->second.bytes, "image/png");
      return;
    }
    // Sent without a total length, in pieces of at most 65536 bytes: 150000 bytes become 65536,
    // 65536 and 18928. The call after the last piece finds the offset at the end and closes the
    // body.
    auto bytes = std::make_shared<std::string>(found->second.bytes);
    response.set_chunked_content_provider("image/png", [bytes](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= bytes->size()) {
        sink.done();
        return true;
      }
      std::size_t n = std::min<std::size_t>(65536, bytes->size() - offset);
      return sink.write(bytes->data() + offset, n);
    });
  });
  // One request per connection, so that stopping never waits for a kept-alive connection.
  server_->set_keep_alive_max_count(1);
  // The system picks a free port. Binding before the thread starts makes port_ known by the time
  // the constructor returns.
  int port = server_->bind_to_any_port("127.0.0.1");
  port_ = static_cast<std::uint16_t>(port);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only ends a loop that is already running.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeMapService::~FakeMapService() { stop(); }

// A handler still waiting on the hold would keep the server from finishing, and join() would hang,
// so the hold is lifted first. A second call finds no joinable thread, so the destructor may
// follow an explicit stop().
void FakeMapService::stop() {
  release_manifest();
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

void FakeMapService::set_manifest(int status, std::string body) {
  std::lock_guard lock(mutex_);
  manifest_status_ = status;
  manifest_body_ = std::move(body);
}

void FakeMapService::put_layer(const std::string& name, std::string bytes, bool chunked) {
  std::lock_guard lock(mutex_);
  layers_[name] = Layer{std::move(bytes), chunked};
}

// Only a pause above zero selects slow sending. The burst is raised to at least 1, since a burst
// of 0 would never move forward.
void FakeMapService::trickle_layer(const std::string& name, std::string bytes, std::chrono::milliseconds pause,
                                   std::size_t burst) {
  std::lock_guard lock(mutex_);
  layers_[name] = Layer{std::move(bytes), false, pause, std::max<std::size_t>(burst, 1)};
}

std::size_t FakeMapService::trickled_bytes() { return trickled_->load(); }

void FakeMapService::hold_manifest() {
  std::lock_guard lock(mutex_);
  hold_ = true;
}

void FakeMapService::release_manifest() {
  {
    std::lock_guard lock(mutex_);
    hold_ = false;
  }
  // changed_ serves both held handlers and wait_for(), so all waiters are woken and each checks
  // its own condition.
  changed_.notify_all();
}

void FakeMapService::record(const std::string& method, const std::string& path, platform::HttpHeaders headers) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(Recorded{method, path, std::move(headers)});
  }
  changed_.notify_all();
}

std::vector<Recorded> FakeMapService::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

// count() and wait_for() start from zero again after this.
void FakeMapService::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

std::size_t FakeMapService::count(const std::string& method, const std::string& path) {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& r : requests_) n += r.method == method && r.path == path;
  return n;
}

// n is a total that includes requests logged before the call: with two already there, n = 3 waits
// for one more. Returns false if the timeout passes first.
bool FakeMapService::wait_for(const std::string& method, const std::string& path, std::size_t n,
                              std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (const auto& r : requests_) seen += r.method == method && r.path == path;
    return seen >= n;
  });
}

}  // namespace tarn::minimap::fixture
