#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "eventually.hpp"
#include "fixture.hpp"
#include "flood.hpp"
#include "raw_http.hpp"
#include "tarn/minimap/server.hpp"
#include "tarn/platform/curl_http.hpp"

namespace tarn::minimap {
namespace {

namespace fs = std::filesystem;
using namespace tarn::minimap::fixture;

using test::Raw;

// The descriptors this process holds open right now.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

class MinimapAssetServer : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void start(MapAssetServerLimits limits) {
    dir_ = temp_.path() / "map";
    fs::create_directories(dir_);
    auto bound = MapAssetServer::bind(dir_, limits);
    ASSERT_TRUE(bound) << bound.error();
    server_ = std::move(*bound);
    thread_ = std::thread([this] { server_->serve(); });
  }
  void TearDown() override {
    server_->stop();
    thread_.join();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }
  std::optional<Raw::Response> ask(const std::string& head, bool head_only = false) {
    Raw raw(server_->port());
    if (!raw.connected() || !raw.send(head)) return std::nullopt;
    return raw.read_response(head_only);
  }
  std::optional<Raw::Response> get(const std::string& target, const std::string& extra = "") {
    return ask("GET " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + extra + "Connection: close\r\n\r\n");
  }

  TempDir temp_;
  fs::path dir_;
  std::unique_ptr<MapAssetServer> server_;
  std::thread thread_;
};

TEST_F(MinimapAssetServer, ServesTheFileBytesWithTheirContentTypeToARealClient) {
  struct Case {
    std::string name;
    std::string type;
  };
  const Case cases[] = {
      {"a.png", "image/png"},  {"b.jpg", "image/jpeg"},     {"c.jpeg", "image/jpeg"},
      {"d.webp", "image/webp"}, {"e.svg", "image/svg+xml"}, {"F.PNG", "application/octet-stream"},
  };
  auto client = platform::make_curl_http_client();
  std::uint32_t seed = 0;
  for (const auto& c : cases) {
    std::string bytes = make_png(16 + seed, 16, seed);
    ++seed;
    write_file(dir_ / c.name, bytes);
    platform::HttpRequest request;
    request.url = "http://" + host() + "/" + c.name;
    auto response = client->execute(request);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 200) << c.name;
    EXPECT_EQ(response->body, bytes) << c.name;
    EXPECT_EQ(response->header("Content-Type"), c.type) << c.name;
    EXPECT_EQ(response->header("X-Content-Type-Options"), "nosniff") << c.name;
    std::vector<std::string> names;
    for (const auto& [k, v] : response->headers) names.push_back(k);
    auto type_at = std::find(names.begin(), names.end(), "Content-Type");
    auto nosniff_at = std::find(names.begin(), names.end(), "X-Content-Type-Options");
    EXPECT_LT(type_at, nosniff_at) << "Content-Type comes first";
  }
}

TEST_F(MinimapAssetServer, AnswersOnlyTheExactHost) {
  write_file(dir_ / "a.png", make_png(8, 8, 1));
  const std::string port = std::to_string(server_->port());
  struct Case {
    std::string headers;
    int status;
  };
  const Case cases[] = {
      {"Host: 127.0.0.1:" + port + "\r\n", 200},
      {"host: 127.0.0.1:" + port + "\r\n", 200},
      {"HOST:127.0.0.1:" + port + "  \r\n", 200},
      {"", 403},
      {"Host: localhost:" + port + "\r\n", 403},
      {"Host: 127.0.0.1\r\n", 403},
      {"Host: 127.0.0.1:" + port + "0\r\n", 403},
      {"Host: 127.0.0.1:0" + port + "\r\n", 403},
      {"Host: [::1]:" + port + "\r\n", 403},
      {"Host: attacker.example:" + port + "\r\n", 403},  // a DNS-rebinding page
      {"X-Host: 127.0.0.1:" + port + "\r\n", 403},
      {"Host: 127.0.0.1:" + port + ".\r\n", 403},
  };
  for (const auto& c : cases) {
    auto response = ask("GET /a.png HTTP/1.1\r\n" + c.headers + "Connection: close\r\n\r\n");
    ASSERT_TRUE(response) << c.headers;
    EXPECT_EQ(response->status, c.status) << c.headers;
    if (c.status == 403) {
      EXPECT_EQ(response->body, "forbidden");
      EXPECT_EQ(response->header("Content-Type"), "text/plain; charset=UTF-8");
    }
  }
}

TEST_F(MinimapAssetServer, ServesOnlyNamesTheRuleAdmitsAndNeverDecodes) {
  const std::string png = make_png(8, 8, 2);
  write_file(dir_ / "a.png", png);
  write_file(dir_ / "with blank.png", png);
  write_file(dir_ / "map-manifest.json", "{}");
  write_file(dir_ / "a.png.part", "partial");
  write_file(temp_.path() / "secret.png", "outside the cache folder");
  fs::create_directories(dir_ / "sub.png");
  struct Case {
    std::string target;
    int status;
  };
  const Case cases[] = {
      {"/a.png", 200},
      {"//a.png", 200},
      {"///a.png", 200},
      {"/a.png?v=2", 200},
      {"/a.png#top", 200},
      {"/a.png?x#y/../secret.png", 200},
      {"a.png", 200},
      {"/assets/map/a.png", 404},
      {"/../secret.png", 404},
      {"/..%2fsecret.png", 404},
      {"/%2e%2e/secret.png", 404},
      {"/%2e%2e%2fsecret.png", 404},
      {"/%252e%252e%252fsecret.png", 404},
      {"/..%5csecret.png", 404},
      {"/..\\secret.png", 404},
      {"/%2E%2E%2Fsecret.png", 404},
      {"/.%2e/secret.png", 404},
      {"/a.png%00.txt", 404},
      {"/map-manifest.json", 404},
      {"/a.png.part", 404},
      {"/with%20blank.png", 404},
      {"/missing.png", 404},
      {"/sub.png", 404},
      {"/con.png", 404},
      {"/", 404},
      {"http://127.0.0.1/a.png", 404},
  };
  for (const auto& c : cases) {
    auto response = get(c.target);
    ASSERT_TRUE(response) << c.target;
    EXPECT_EQ(response->status, c.status) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(response->body, png) << c.target;
    } else {
      EXPECT_EQ(response->body, "not found") << c.target;
      EXPECT_EQ(response->header("Content-Type"), "text/plain; charset=UTF-8") << c.target;
    }
  }
  // A name with a blank, sent as it stands (never by a browser), is the file with the blank.
  auto raw_blank = ask("GET /with blank.png HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  ASSERT_TRUE(raw_blank);
  EXPECT_EQ(raw_blank->status, 200);
  EXPECT_EQ(raw_blank->body, png);
}

TEST_F(MinimapAssetServer, HeadIsAnsweredLikeGetWithoutABody) {
  std::string png = make_png(20, 20, 3);
  write_file(dir_ / "a.png", png);
  Raw raw(server_->port());
  ASSERT_TRUE(raw.send("HEAD /a.png HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"));
  auto head = raw.read_response(/*head_only=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), std::to_string(png.size()));
  EXPECT_EQ(head->header("Content-Type"), "image/png");
  // The same connection goes on with a GET: nothing of a body was sent after the HEAD answer.
  ASSERT_TRUE(raw.send("GET /a.png HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"));
  auto body = raw.read_response();
  ASSERT_TRUE(body);
  EXPECT_EQ(body->status, 200);
  EXPECT_EQ(body->body, png);
}

TEST_F(MinimapAssetServer, RefusesHostileRequests) {
  write_file(dir_ / "a.png", "png");
  const std::string host_line = "Host: " + host() + "\r\n";
  struct Case {
    std::string request;
    std::optional<int> status;  // nullopt: closed without an answer
    std::string body;
  };
  const Case cases[] = {
      // One Host header, and only the right one.
      {"GET /a.png HTTP/1.1\r\nHost: evil.example\r\n" + host_line + "\r\n", 400, "bad request"},
      {"GET /a.png HTTP/1.1\r\n" + host_line + host_line + "\r\n", 400, "bad request"},
      {"GET /a.png HTTP/1.1\r\n" + host_line + "Host: evil.example\r\n\r\n", 400, "bad request"},
      // GET and HEAD only; the Host check comes first.
      {"POST /a.png HTTP/1.1\r\n" + host_line + "Content-Length: 0\r\n\r\n", 405, "method not allowed"},
      {"POST /a.png HTTP/1.1\r\n" + host_line + "Content-Length: 4\r\n\r\nbody", 405, "method not allowed"},
      {"PUT /a.png HTTP/1.1\r\n" + host_line + "Transfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n", 405,
       "method not allowed"},
      {"DELETE /a.png HTTP/1.1\r\n" + host_line + "\r\n", 405, "method not allowed"},
      {"OPTIONS * HTTP/1.1\r\n" + host_line + "\r\n", 405, "method not allowed"},
      {"BREW /a.png HTTP/1.1\r\n" + host_line + "\r\n", 405, "method not allowed"},
      {"POST /a.png HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n", 403, "forbidden"},
      // Malformed heads.
      {"GET /a.png HTTP/9.9\r\n" + host_line + "\r\n", 505, ""},
      {"GET /a.png HTTP/2.0\r\n" + host_line + "\r\n", 505, ""},
      {"GET /a.png HTTP/1.1\r\n" + host_line + "no colon\r\n\r\n", 400, ""},
      {"GET /a.png\r\n" + host_line + "\r\n", 400, ""},
      {"GARBAGE\r\n\r\n", std::nullopt, ""},
      // A NUL byte in the request line (the target would end unseen at it) or a doubled blank.
      {std::string("GET /a.png\0/../secret.png HTTP/1.1\r\n", 36) + host_line + "\r\n", 400, ""},
      {std::string("GET /a.png\0 HTTP/1.1\r\n", 22) + host_line + "\r\n", 400, ""},
      {std::string("GE\0T /a.png HTTP/1.1\r\n", 22) + host_line + "\r\n", 400, ""},
      {"GET  /a.png HTTP/1.1\r\n" + host_line + "\r\n", 400, ""},
      {"GET /a.png  HTTP/1.1\r\n" + host_line + "\r\n", 400, ""},
      {"GET /a.png?x=1  y HTTP/1.1\r\n" + host_line + "\r\n", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Raw raw(server_->port());
    ASSERT_TRUE(raw.send(c.request));
    auto response = raw.read_response();
    if (!c.status) {
      EXPECT_FALSE(response);
      continue;
    }
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, *c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(response->body, c.body);
    }
    if (*c.status == 405) {
      EXPECT_EQ(response->header("Allow"), "GET, HEAD");
    }
  }
  // Still serving.
  auto fine = get("/a.png");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->body, "png");
}

TEST_F(MinimapAssetServer, TricklersBeyondTheLimitHoldUpNoRealRequest) {
  TearDown();
  constexpr std::size_t kLimit = 32;
  start(MapAssetServerLimits{.idle_timeout = std::chrono::seconds(30),
                             .head_deadline = std::chrono::milliseconds(1500),
                             .max_connections = kLimit});
  write_file(dir_ / "a.png", "png");
  // More tricklers than the server takes, each sending a byte of a head that never ends every
  // 100 ms: never idle, and going on far longer than a head may take.
  std::vector<std::unique_ptr<Raw>> tricklers;
  for (std::size_t i = 0; i < kLimit + 16; ++i) {
    tricklers.push_back(std::make_unique<Raw>(server_->port()));
    tricklers.back()->send("GET /a.png HTTP/1.1\r\nX-Slow: ");
  }
  // Steps in one order: each real request's outcome and the end of the trickling take the next.
  std::atomic<int> step{0};
  std::atomic<int> tricklers_done{-1};
  std::thread trickle([&] {
    for (int round = 0; round < 80; ++round) {
      for (auto& t : tricklers) t->send("x");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    tricklers_done = step++;
  });
  struct Outcome {
    int status = 0;  // 0: refused (closed without an answer)
    int step = 0;
  };
  std::vector<Outcome> outcomes;
  // Real requests, one after another, until one is served or the trickling ends. Each is either
  // refused at once (the server is full) or answered (the tricklers were cut off).
  while (outcomes.empty() || outcomes.back().status != 200) {
    Raw raw(server_->port());
    std::optional<Raw::Response> response;
    if (raw.connected() && raw.send("GET /a.png HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n"))
      response = raw.read_response(false, std::chrono::seconds(15));
    outcomes.push_back({response ? response->status : 0, step++});
    if (tricklers_done >= 0 || outcomes.size() > 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  trickle.join();
  ASSERT_FALSE(outcomes.empty());
  for (const auto& outcome : outcomes) EXPECT_LT(outcome.step, tricklers_done.load()) << "a real request waited for the tricklers";
  EXPECT_EQ(outcomes.back().status, 200);
  // Every trickler was closed by the server: refused, pushed out by a newer connection or cut off
  // at its deadline.
  for (auto& t : tricklers) EXPECT_TRUE(t->closed_by_server(std::chrono::seconds(0)));
}

TEST_F(MinimapAssetServer, AReconnectingFloodDoesNotKeepARealRequestOut) {
  write_file(dir_ / "a.png", "png");
  const std::size_t slots = MapAssetServerLimits{}.max_connections;
  // A local process that holds more connections than the server takes, sends nothing on them and
  // opens a new one at once whenever one is closed.
  test::ReconnectingFlood flood(server_->port(), slots + 32);
  ASSERT_TRUE(test::eventually([&] { return flood.closed_by_server() > 2 * slots; }, std::chrono::seconds(20)))
      << "the flood never filled the server";
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    Raw page(server_->port());
    ASSERT_TRUE(page.connected());
    ASSERT_TRUE(page.send("GET /a.png HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n"));
    auto served = page.read_response(false, std::chrono::seconds(10));
    ASSERT_TRUE(served) << "the real request was kept out";
    EXPECT_EQ(served->status, 200);
    EXPECT_EQ(served->body, "png");
  }
}

TEST_F(MinimapAssetServer, ServesAFileReplacedByRenameInItsNewForm) {
  write_file(dir_ / "a.png", "first");
  EXPECT_EQ(get("/a.png")->body, "first");
  write_file(dir_ / "a.png.part", "second, longer");
  fs::rename(dir_ / "a.png.part", dir_ / "a.png");
  EXPECT_EQ(get("/a.png")->body, "second, longer");
}

TEST_F(MinimapAssetServer, SlowClientsDoNotHoldUpOthers) {
  TearDown();
  start(MapAssetServerLimits{.idle_timeout = std::chrono::minutes(5), .head_deadline = std::chrono::minutes(5)});
  std::string png = make_png(8, 8, 4);
  write_file(dir_ / "a.png", png);
  write_file(dir_ / "big.png", std::string(16 << 20, 'b'));

  // Clients that never finish their head, and one that never reads its 16 MiB answer.
  std::vector<std::unique_ptr<Raw>> stalled;
  for (int i = 0; i < 8; ++i) {
    stalled.push_back(std::make_unique<Raw>(server_->port()));
    ASSERT_TRUE(stalled.back()->send("GET /a.png HTTP/1.1\r\nHost: " + host() + "\r\nX-Slow: "));
  }
  auto reader = std::make_unique<Raw>(server_->port());
  ASSERT_TRUE(reader->send("GET /big.png HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"));

  auto client = platform::make_curl_http_client();
  for (int i = 0; i < 3; ++i) {
    platform::HttpRequest request;
    request.url = "http://" + host() + "/a.png";
    auto response = client->execute(request);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, png);
  }
  // The stalled clients are still connected (nothing timed them out); they are simply waited for.
  ASSERT_TRUE(stalled[0]->send("\r\nConnection: close\r\n\r\n"));
  auto late = stalled[0]->read_response();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body, png);
}

TEST_F(MinimapAssetServer, BoundedHeadsAndStalledConnectionsAreClosed) {
  TearDown();
  start(MapAssetServerLimits{.max_head_bytes = 4096, .idle_timeout = std::chrono::seconds(1)});
  write_file(dir_ / "a.png", "png");

  Raw stalled(server_->port());
  ASSERT_TRUE(stalled.send("GET /a.png HTTP/1.1\r\nHost: "));
  EXPECT_TRUE(stalled.closed_by_server(std::chrono::seconds(5)));

  Raw idle(server_->port());  // a kept-alive connection that never asks again
  EXPECT_TRUE(idle.closed_by_server(std::chrono::seconds(5)));

  Raw huge(server_->port());
  huge.send("GET /a.png HTTP/1.1\r\nHost: " + host() + "\r\nX-Pad: " + std::string(8192, 'p'));
  auto refused = huge.read_response();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 431);
  EXPECT_TRUE(huge.closed_by_server(std::chrono::seconds(5)));

  // The server still answers.
  auto fine = get("/a.png");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->body, "png");
}

TEST_F(MinimapAssetServer, KeepsConnectionsAliveAndClosesAfterRequestBodies) {
  write_file(dir_ / "a.png", "png");
  Raw raw(server_->port());
  // Two requests in one write: both answered, in order.
  ASSERT_TRUE(raw.send("GET /a.png HTTP/1.1\r\nHost: " + host() + "\r\n\r\nGET /b.png HTTP/1.1\r\nHost: " + host() +
                       "\r\n\r\n"));
  auto first = raw.read_response();
  auto second = raw.read_response();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(second->status, 404);

  // A request with a body is answered, then the connection ends: the body is never read as a request.
  Raw with_body(server_->port());
  ASSERT_TRUE(with_body.send("GET /a.png HTTP/1.1\r\nHost: " + host() +
                             "\r\nContent-Length: 40\r\n\r\nGET /a.png HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answered = with_body.read_response();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  EXPECT_EQ(answered->body, "png");
  EXPECT_EQ(answered->header("Connection"), "close");
  EXPECT_TRUE(with_body.closed_by_server(std::chrono::seconds(5)));
}

TEST_F(MinimapAssetServer, AReaderThatVanishesMidAnswerEndsOnlyItsConnection) {
  write_file(dir_ / "big.png", std::string(32 << 20, 'b'));
  write_file(dir_ / "a.png", "png");
  for (int i = 0; i < 4; ++i) {
    Raw raw(server_->port());
    ASSERT_TRUE(raw.send("GET /big.png HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"));
    ASSERT_TRUE(raw.read_response(/*head_only=*/true));  // the answer has started
    raw.reset();                                          // gone, with the body still flowing
  }
  auto after = get("/a.png");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "png");
}

TEST_F(MinimapAssetServer, ClientsThatLeaveAtAnyMomentLeaveNoDescriptorOpen) {
  write_file(dir_ / "a.png", make_png(16, 16, 5));
  write_file(dir_ / "big.png", std::string(4 << 20, 'b'));
  ASSERT_TRUE(get("/a.png"));  // the server's own descriptors are all open by now
  const std::size_t before = open_descriptors();

  const std::string small = "GET /a.png HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  const std::string big = "GET /big.png HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  // Gone before the answer: the file is opened and answered while the reset is on its way.
  for (int i = 0; i < 2000; ++i) {
    Raw raw(server_->port());
    ASSERT_TRUE(raw.send(small));
    raw.reset();
  }
  // Gone in the middle of the answer.
  for (int i = 0; i < 50; ++i) {
    Raw raw(server_->port());
    ASSERT_TRUE(raw.send(big));
    ASSERT_TRUE(raw.read_response(/*head_only=*/true));
    raw.reset();
  }
  // Gone after the whole answer, with the connection still kept alive.
  for (int i = 0; i < 200; ++i) {
    Raw raw(server_->port());
    ASSERT_TRUE(raw.send(small));
    ASSERT_TRUE(raw.read_response());
    raw.reset();
  }
  EXPECT_TRUE(test::eventually([&] { return open_descriptors() <= before; }, std::chrono::seconds(15)))
      << open_descriptors() - before << " descriptors left open";
  auto fine = get("/a.png");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->status, 200);
}

// The HTTP server itself, with requests held by the test in place of a serving thread.
TEST(MinimapLoopbackHttpServer, CloseAnswers503ToEveryWaitingRequest) {
  auto bound = platform::HttpServer::bind();
  ASSERT_TRUE(bound) << bound.error();
  auto& server = **bound;
  const std::string request = "GET /a.png HTTP/1.1\r\nHost: " + server.authority() + "\r\n\r\n";
  // Taken by the serving thread and not answered yet, and queued for it.
  constexpr int kTaken = 60;
  constexpr int kQueued = 20;
  std::vector<std::unique_ptr<Raw>> clients;
  std::vector<platform::ServerRequest> held(kTaken);
  for (int i = 0; i < kTaken + kQueued; ++i) {
    clients.push_back(std::make_unique<Raw>(server.port()));
    ASSERT_TRUE(clients.back()->send(request));
  }
  for (auto& one : held) ASSERT_EQ(server.recv(one, std::chrono::seconds(5)), platform::HttpServer::Wait::request);
  server.close();
  int unavailable = 0;
  for (auto& raw : clients) {
    auto response = raw->read_response();
    if (response && response->status == 503) ++unavailable;
  }
  // The queued ones may still have been reading their heads when the server closed.
  EXPECT_GE(unavailable, kTaken);
  held.clear();  // answering after the close changes nothing
}

TEST(MinimapLoopbackHttpServer, FilesOfAnswersThatCannotGoOutAreClosed) {
  TempDir temp;
  write_file(temp.path() / "a.png", std::string(256 << 10, 'a'));
  const std::size_t before = open_descriptors();
  auto bound = platform::HttpServer::bind();
  ASSERT_TRUE(bound) << bound.error();
  auto& server = **bound;
  const std::string request = "GET /a.png HTTP/1.1\r\nHost: " + server.authority() + "\r\n\r\n";
  auto answer_with_file = [&](platform::ServerRequest& one) {
    platform::ServerResponse response;
    response.file = ::open((temp.path() / "a.png").c_str(), O_RDONLY | O_CLOEXEC);
    response.file_size = 256 << 10;
    one.respond(std::move(response));
  };
  constexpr int kClients = 40;
  std::vector<platform::ServerRequest> held(kClients);
  {
    std::vector<std::unique_ptr<Raw>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<Raw>(server.port()));
      ASSERT_TRUE(clients.back()->send(request));
    }
    for (auto& one : held) ASSERT_EQ(server.recv(one, std::chrono::seconds(5)), platform::HttpServer::Wait::request);
    for (auto& raw : clients) raw->reset();  // gone before their answers
  }
  // Half are answered before the server closes, right before it; half after it.
  for (int i = 0; i < kClients / 2; ++i) answer_with_file(held[static_cast<std::size_t>(i)]);
  server.close();
  for (int i = kClients / 2; i < kClients; ++i) answer_with_file(held[static_cast<std::size_t>(i)]);
  held.clear();
  bound->reset();
  EXPECT_TRUE(test::eventually([&] { return open_descriptors() <= before; }))
      << open_descriptors() - before << " descriptors left open";
}

TEST(MinimapStartMapAssetServer, ListensOnLoopbackWithAThreadOfItsOwn) {
  TempDir temp;
  write_file(temp.path() / "a.png", "png");
  auto port = start_map_asset_server(temp.path());
  ASSERT_TRUE(port) << port.error();
  EXPECT_NE(*port, 0);
  Raw raw(*port);
  ASSERT_TRUE(raw.send("GET /a.png HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) + "\r\n\r\n"));
  auto response = raw.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "png");
}

}  // namespace
}  // namespace tarn::minimap
