#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "fixture.hpp"

namespace tarn::account::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class CurlTest : public ServiceTest {
 protected:
  platform::HttpRequest get(const std::string& path) {
    platform::HttpRequest r;
    r.url = service->base_url() + path;
    return r;
  }
};

TEST_F(CurlTest, TrustsTheExtraAuthorityOnlyWhenConfigured) {
  auto trusting = platform::make_curl_http_client(test_curl_options(*service));
  auto answer = trusting->execute(get("/api/map/assets"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->header("content-type"), "application/json");
  EXPECT_EQ(answer->content_length(), answer->body.size());

  platform::CurlOptions system_only = test_curl_options(*service);
  system_only.extra_ca_file.clear();
  auto refused = platform::make_curl_http_client(system_only)->execute(get("/api/map/assets"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), ::testing::HasSubstr("certificate"));
}

TEST_F(CurlTest, FollowsHttpsRedirectsOnlyAndAtMostTen) {
  auto client = http_client();
  service->inject("/r/https", fake::Fault::redirect(service->base_url() + "/api/map/assets"));
  auto followed = client->execute(get("/r/https"));
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(followed->status, 200);
  EXPECT_THAT(followed->body, ::testing::HasSubstr("\"layers\""));
  EXPECT_FALSE(followed->header("Location"));

  service->inject("/r/http", fake::Fault::redirect("http://127.0.0.1:" + std::to_string(service->port()) + "/x"));
  EXPECT_FALSE(client->execute(get("/r/http")));

  for (int i = 0; i < 11; ++i)
    service->inject("/r/" + std::to_string(i), fake::Fault::redirect(service->base_url() + "/r/" + std::to_string(i + 1)));
  service->inject("/r/11", fake::Fault::answer(200, "{}"));
  EXPECT_TRUE(client->execute(get("/r/1")));   // ten redirects
  EXPECT_FALSE(client->execute(get("/r/0")));  // eleven

  auto request = get("/r/https");
  request.follow_redirects = false;
  auto unfollowed = client->execute(request);
  ASSERT_TRUE(unfollowed);
  EXPECT_EQ(unfollowed->status, 302);
}

TEST_F(CurlTest, TheBearerTokenDoesNotFollowARedirectElsewhere) {
  auto other = fake::FakeService::start();
  ASSERT_TRUE(other) << other.error();
  // Both test authorities must be trusted: put them in one file.
  std::string both = ::testing::TempDir() + "/both-authorities.pem";
  {
    std::ofstream out(both);
    for (const auto& file : {service->ca_file(), (*other)->ca_file()}) out << std::ifstream(file).rdbuf();
  }
  auto options = test_curl_options(*service);
  options.extra_ca_file = both;
  service->inject("/r", fake::Fault::redirect((*other)->base_url() + "/api/map/assets"));
  platform::HttpRequest r = get("/r");
  r.bearer = "secret-token";
  auto answer = platform::make_curl_http_client(options)->execute(r);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200);
  auto there = (*other)->requests_to("/api/map/assets");
  ASSERT_EQ(there.size(), 1u);
  EXPECT_FALSE(there[0].header("Authorization"));
  EXPECT_EQ(service->requests_to("/r")[0].header("Authorization"), "Bearer secret-token");
}

TEST_F(CurlTest, FrequentRequestsReuseTheirConnection) {
  auto client = http_client();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->execute(get("/api/map/assets")));
  auto logged = service->requests_to("/api/map/assets");
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[1].connection, logged[0].connection);
  EXPECT_EQ(logged[2].connection, logged[0].connection);
}

TEST_F(CurlTest, StreamingStopsWhenAHandlerSaysSo) {
  auto client = http_client();
  int heads = 0;
  std::size_t bytes = 0;
  platform::HttpStream stream;
  stream.on_head = [&](const platform::HttpResponse& head) {
    ++heads;
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.content_length());
    return true;
  };
  stream.on_chunk = [&](std::string_view chunk) {
    bytes += chunk.size();
    return bytes < 20000;  // stop early, as a size cap does
  };
  auto answer = client->execute(get("/assets/map/fake-base.png"), &stream);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(heads, 1);
  EXPECT_GE(bytes, 20000u);
  EXPECT_LT(bytes, *answer->content_length());
  EXPECT_TRUE(answer->body.empty());

  platform::HttpRequest head = get("/assets/map/fake-base.png");
  head.method = "HEAD";
  auto size = client->execute(head);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->content_length(), answer->content_length());
  EXPECT_TRUE(size->body.empty());
}

TEST_F(CurlTest, AResetMidBodyIsAnErrorAfterTheHead) {
  service->inject("/x", fake::Fault::reset_mid_body());
  bool head_seen = false;
  platform::HttpStream stream;
  stream.on_head = [&](const platform::HttpResponse&) { return head_seen = true; };
  stream.on_chunk = [](std::string_view) { return true; };
  auto answer = http_client()->execute(get("/x"), &stream);
  EXPECT_TRUE(head_seen);
  EXPECT_FALSE(answer);
}

TEST_F(CurlTest, AStalledServiceIsAbandonedByTheLowSpeedLimit) {
  platform::CurlOptions options = test_curl_options(*service);
  options.low_speed_time = std::chrono::seconds(1);
  service->inject("/slow", fake::Fault::hang());
  auto answer = platform::make_curl_http_client(options)->execute(get("/slow"));
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error(), ::testing::HasSubstr("slow"));
  service->release("/slow");
}

// The progress handler is asked while nothing moves (no head yet) and ends the exchange when it
// says so, without the low-speed rule (30 s by default) having to.
TEST_F(CurlTest, TheProgressHandlerStopsAnExchangeThatNothingMoves) {
  service->inject("/stalled", fake::Fault::hang());
  int asked = 0;
  platform::HttpStream stream;
  stream.on_progress = [&] { return ++asked < 3; };
  auto answer = platform::make_curl_http_client(test_curl_options(*service))->execute(get("/stalled"), &stream);
  service->release("/stalled");
  ASSERT_TRUE(answer) << answer.error();  // stopped by a handler: no transport failure
  EXPECT_EQ(answer->status, 0);           // no head came
  EXPECT_EQ(asked, 3);
}

// A service that sends a byte now and then stays above the low-speed rule for ever; a request with
// a time limit ends at that limit all the same, one without keeps going.
TEST_F(CurlTest, ATricklingServiceIsCutOffAtTheRequestsTimeLimit) {
  platform::CurlOptions options = test_curl_options(*service);
  options.low_speed_time = std::chrono::seconds(1);
  service->inject("/trickle", fake::Fault::trickle(std::chrono::milliseconds(200)));
  auto client = platform::make_curl_http_client(options);

  auto limited = get("/trickle");
  limited.timeout = std::chrono::milliseconds(1500);
  const auto started = std::chrono::steady_clock::now();
  auto answer = client->execute(limited);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error(), HasSubstr("timed out"));
  EXPECT_LT(took, std::chrono::seconds(8));

  // Without a limit the low-speed rule alone does not end it: still running after 2.5 s.
  std::atomic<bool> done{false};
  std::thread unlimited([&] {
    (void)client->execute(get("/trickle"));
    done = true;
  });
  ASSERT_TRUE(service->wait_for_requests("/trickle", 2, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_FALSE(done.load());
  service->release("/trickle");
  unlimited.join();
}

TEST_F(CurlTest, AHeaderValueWithLineBreaksOrNulIsRefusedUnsent) {
  // A token comes from a browser callback: decoded "%0D%0A" must not smuggle a header into the
  // request, and a NUL must not cut the token short.
  struct Case {
    const char* what;
    std::optional<std::string> bearer;
    platform::HttpHeaders headers;
  };
  const Case cases[] = {
      {"bearer with CR LF", "tok\r\nX-Injected: 1", {}},
      {"bearer with LF", "tok\nX-Injected: 1", {}},
      {"bearer with NUL", std::string("tok\0rest", 8), {}},
      {"header value with CR LF", std::nullopt, {{"X-A", "1\r\nX-Injected: 1"}}},
      {"header name with a colon", std::nullopt, {{"X-A: 1\r\nX-Injected", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service->clear_log();
    platform::HttpRequest r = get("/echo");
    r.bearer = c.bearer;
    r.headers = c.headers;
    auto answer = http_client()->execute(r);
    ASSERT_FALSE(answer);
    EXPECT_THAT(answer.error(), Not(HasSubstr("tok")));
    EXPECT_THAT(answer.error(), Not(HasSubstr("Injected")));
    EXPECT_TRUE(service->requests().empty());
  }
}

TEST_F(CurlTest, SendsHeadersInOrderAndTheBodyAsGiven) {
  platform::HttpRequest r = get("/echo");
  r.method = "POST";
  r.bearer = "tok";
  r.headers = {{"X-B", "2"}, {"X-A", "1"}, {"Content-Type", "application/json"}};
  r.body = R"({"a":1})";
  ASSERT_TRUE(http_client()->execute(r));
  auto logged = service->requests_to("/echo");
  ASSERT_EQ(logged.size(), 1u);
  std::vector<std::string> ours;
  for (const auto& n : logged[0].header_names())
    if (n == "Authorization" || n.starts_with("X-") || n == "Content-Type") ours.push_back(n);
  EXPECT_THAT(ours, ::testing::ElementsAre("Authorization", "X-B", "X-A", "Content-Type"));
  EXPECT_EQ(logged[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(logged[0].body, R"({"a":1})");
}

}  // namespace
}  // namespace tarn::account::test
