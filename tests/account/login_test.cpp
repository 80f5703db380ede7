#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <thread>

#include "eventually.hpp"
#include "fixture.hpp"
#include "flood.hpp"
#include "raw_http.hpp"
#include "tarn/account/commands.hpp"
#include "tarn/account/login.hpp"

namespace tarn::account::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class LoginTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    set_login_timings({std::chrono::milliseconds(3000), std::chrono::milliseconds(100)});
    plain = platform::make_curl_http_client(test_curl_options(*service));
  }
  void TearDown() override {
    // Let a callback server that is still listening run out before the next test.
    wait_until_idle(std::chrono::seconds(10));
    set_login_timings({});
    ServiceTest::TearDown();
  }
  bool wait_until_idle(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (PENDING_LOGIN.lock()->has_value()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // Starts a sign-in; answers the login URL that the browser was asked to open.
  std::string begin() {
    auto started = start_login(*app);
    EXPECT_TRUE(started) << started.error();
    auto urls = app->opened_urls();
    EXPECT_FALSE(urls.empty());
    return urls.empty() ? "" : urls.back();
  }
  static std::uint16_t port_of(const std::string& login_url) {
    auto at = login_url.find("127.0.0.1%3A");
    return static_cast<std::uint16_t>(std::stoi(login_url.substr(at + 12)));
  }
  static std::string state_of(const std::string& login_url) { return login_url.substr(login_url.find("&state=") + 7); }

  Result<platform::HttpResponse> fetch(const std::string& url, platform::HttpHeaders headers = {},
                                       const std::string& method = "GET") {
    platform::HttpRequest request;
    request.method = method;
    request.url = url;
    request.headers = std::move(headers);
    request.follow_redirects = false;
    if (method == "POST") request.body = "";
    return plain->execute(request);
  }
  std::string callback(std::uint16_t port, const std::string& rest) {
    return "http://127.0.0.1:" + std::to_string(port) + rest;
  }

  std::shared_ptr<platform::HttpClient> plain;
};

TEST(LoginUrl, RedirectIsPercentEncodedAndStateIsAlphanumeric) {
  EXPECT_EQ(login_url("https://tarn.gg", 53123, "abc"),
            "https://tarn.gg/api/auth/desktop/start?redirect=http%3A%2F%2F127.0.0.1%3A53123%2Fcallback&state=abc");
  EXPECT_EQ(percent_encode("a-b.c_d~e f/é"), "a-b.c_d~e%20f%2F%C3%A9");
  std::string a = random_alphanumeric(LOGIN_STATE_LENGTH), b = random_alphanumeric(LOGIN_STATE_LENGTH);
  EXPECT_EQ(a.size(), 24u);
  EXPECT_NE(a, b);
  for (char c : a + b) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
}

TEST(LoginUrl, QueryPairsAreFormDecoded) {
  auto pairs = url_query_pairs("/callback?token=a%2Bb+c&state=s&token=second&&x&bad=%zz%");
  ASSERT_EQ(pairs.size(), 5u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"token", "a+b c"}));
  EXPECT_EQ(pairs[2].second, "second");
  EXPECT_EQ(pairs[3], (std::pair<std::string, std::string>{"x", ""}));
  EXPECT_EQ(pairs[4].second, "%zz%");
}

TEST(LoginPages, SizesAndContent) {
  EXPECT_EQ(login_success_page().size(), 508u);
  EXPECT_EQ(login_failure_page().size(), 380u);
  EXPECT_THAT(std::string(login_success_page()), HasSubstr("history.replaceState(null,\"\",\"/callback\")"));
  EXPECT_THAT(std::string(login_failure_page()), Not(HasSubstr("<script")));
}

TEST_F(LoginTest, SignInThroughTheServicesRedirect) {
  std::string url = begin();
  ASSERT_TRUE(url.starts_with(service->base_url() + "/api/auth/desktop/start?redirect=http%3A%2F%2F127.0.0.1%3A"));
  EXPECT_EQ(state_of(url).size(), 24u);

  // The browser loads the service's page, which sends it back to the loopback callback.
  auto start = fetch(url);
  ASSERT_TRUE(start) << start.error();
  ASSERT_EQ(start->status, 302);
  auto location = start->header("Location");
  ASSERT_TRUE(location);
  ASSERT_TRUE(location->starts_with(callback(port_of(url), "/callback?")));

  auto page = fetch(*location);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, login_success_page());
  EXPECT_EQ(page->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->header("Cache-Control"), "no-store, max-age=0");
  EXPECT_EQ(page->header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(page->header("Connection"), "close");

  EXPECT_EQ(store->token(), service->issued_token());
  EXPECT_EQ(auth_changes(), 1u);
  EXPECT_EQ(auth_status().dump(), R"({"loggedIn":true,"steamId":"76561198000000001"})");
  ASSERT_TRUE(wait_until_idle(std::chrono::seconds(5)));
  EXPECT_FALSE(fetch(*location)) << "no listener after the sign-in";

  // Signed in, the commands reach the service with the new token.
  auto friends = friends_list(*app);
  EXPECT_TRUE(friends) << friends.error();
}

TEST_F(LoginTest, ASecondStartOpensTheSameUrlAgain) {
  set_login_timings({std::chrono::milliseconds(300), std::chrono::milliseconds(50)});
  std::string first = begin();
  std::string second = begin();
  EXPECT_EQ(first, second);
  EXPECT_EQ(app->opened_urls().size(), 2u);
}

// The browser's opener may end long after start_login has answered (it stays while the browser it
// started runs): a failure then is said on the terminal and told to the page, and the sign-in stays
// pending, so that trying again opens the same sign-in page and its callback still signs in.
TEST_F(LoginTest, AnOpenerThatFailsAfterTheAnswerIsReportedAndTheSignInStaysPending) {
  const std::string failure = "the browser could not be started: xdg-open exited with status 4";
  const std::string first = begin();
  EXPECT_EQ(app->events_named("login-failed").size(), 0u) << "nothing is told while the opener runs";

  std::string lines = captured_stderr([&] { ASSERT_TRUE(app->end_opener(0, fail(failure))); });
  EXPECT_EQ(lines, "[auth] failed to start login: " + failure + "\n");
  auto told = app->events_named("login-failed");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].payload, Json(failure));
  EXPECT_EQ(*PENDING_LOGIN.lock(), first);

  // Trying again: the same page, no second listener; an opener that ends well says nothing.
  const std::string again = begin();
  EXPECT_EQ(again, first);
  lines = captured_stderr([&] { ASSERT_TRUE(app->end_opener(1, ok())); });
  EXPECT_EQ(lines, "");
  EXPECT_EQ(app->events_named("login-failed").size(), 1u);

  // The reopened page fails too: told once more.
  const std::string third = begin();
  lines = captured_stderr([&] { ASSERT_TRUE(app->end_opener(2, fail(failure))); });
  EXPECT_EQ(lines, "[auth] failed to start login: " + failure + "\n");
  EXPECT_EQ(app->events_named("login-failed").size(), 2u);

  // The browser comes back through the service with the first state: signed in.
  auto start = fetch(first);
  ASSERT_TRUE(start) << start.error();
  ASSERT_EQ(start->status, 302);
  auto page = fetch(*start->header("Location"));
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->body, login_success_page());
  EXPECT_EQ(store->token(), service->issued_token());
  EXPECT_TRUE(wait_until_idle(std::chrono::seconds(5)));
}

TEST_F(LoginTest, AnOpenerThatCannotBeStartedRejectsAndLeavesNothingPending) {
  app->fail_opener = true;
  Status started = ok();
  std::string lines = captured_stderr([&] { started = start_login(*app); });
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "the browser could not be started: xdg-open could not be run: No such file or directory");
  EXPECT_EQ(lines, "[auth] failed to start login: " + started.error() + "\n");
  EXPECT_FALSE(PENDING_LOGIN.lock()->has_value());
  EXPECT_EQ(app->events_named("login-failed").size(), 0u) << "the rejection itself tells the page";

  // The next try, with a browser, is a sign-in of its own.
  app->fail_opener = false;
  const std::string url = begin();
  EXPECT_EQ(*PENDING_LOGIN.lock(), url);
}

TEST_F(LoginTest, RefusedCallbacksKeepTheServerListening) {
  std::string url = begin();
  const auto port = port_of(url);
  const std::string state = state_of(url);
  const std::string host = "127.0.0.1:" + std::to_string(port);

  auto wrong_host = fetch(callback(port, "/callback?token=t&state=" + state), {{"Host", "localhost:" + std::to_string(port)}});
  ASSERT_TRUE(wrong_host) << wrong_host.error();
  EXPECT_EQ(wrong_host->status, 403);
  EXPECT_EQ(wrong_host->body, "");

  auto wrong_path = fetch(callback(port, "/?token=t&state=" + state));
  ASSERT_TRUE(wrong_path);
  EXPECT_EQ(wrong_path->status, 404);
  EXPECT_EQ(wrong_path->body, "");

  for (const std::string& query :
       std::vector<std::string>{"?token=t&state=" + state + "x", "?state=" + state, "?token=t", ""}) {
    SCOPED_TRACE(query);
    auto refused = fetch(callback(port, "/callback" + query));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 200);
    EXPECT_EQ(refused->body, login_failure_page());
    EXPECT_EQ(refused->header("Cache-Control"), "no-store, max-age=0");
  }
  EXPECT_EQ(store->token(), std::nullopt);
  EXPECT_EQ(auth_changes(), 0u);

  // The last "token" counts and form decoding applies.
  auto ok = fetch(callback(port, "/callback?token=h.p.first&token=h.p.s%2Dx&state=" + state));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, login_success_page());
  EXPECT_EQ(store->token(), "h.p.s-x");
  EXPECT_EQ(auth_changes(), 1u);
}

TEST_F(LoginTest, AConnectionThatSendsNothingDoesNotHoldUpTheBrowser) {
  std::string url = begin();
  // A browser may open a spare connection and never use it.
  std::optional<tarn::test::Raw> idle(std::in_place, port_of(url));
  ASSERT_TRUE(idle->connected());
  auto page = fetch(callback(port_of(url), "/callback?token=h.p.s&state=" + state_of(url)));
  idle.reset();
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->body, login_success_page());
  EXPECT_EQ(store->token(), "h.p.s");
}

TEST_F(LoginTest, AReconnectingFloodDoesNotKeepTheBrowserOut) {
  std::string url = begin();
  const std::uint16_t port = port_of(url);
  // A local process that holds more connections than the callback server takes, sends nothing on
  // them and opens a new one at once whenever one is closed.
  tarn::test::ReconnectingFlood flood(port, kLoginMaxConnections + 32);
  ASSERT_TRUE(tarn::test::eventually([&] { return flood.closed_by_server() > 2 * kLoginMaxConnections; },
                                     std::chrono::seconds(20)))
      << "the flood never filled the server";
  // The browser, a connection each time: refused callbacks first, each answered, then the real one.
  auto ask = [&](const std::string& state) -> std::optional<tarn::test::Raw::Response> {
    tarn::test::Raw browser(port);
    if (!browser.connected() ||
        !browser.send("GET /callback?token=h.p.s&state=" + state + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                      std::to_string(port) + "\r\nConnection: close\r\n\r\n"))
      return std::nullopt;
    return browser.read_response(false, std::chrono::seconds(10));
  };
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    auto refused = ask("wrong");
    ASSERT_TRUE(refused) << "the browser was kept out";
    EXPECT_EQ(refused->body, login_failure_page());
  }
  auto signed_in = ask(state_of(url));
  ASSERT_TRUE(signed_in) << "the browser was kept out";
  EXPECT_EQ(signed_in->body, login_success_page());
  EXPECT_EQ(store->token(), "h.p.s");
}

TEST_F(LoginTest, AFailedSaveIsNotShownAsSuccess) {
  std::string url = begin();
  store->fail_writes = true;
  const std::string secret = "very.secret.token";
  std::string lines;
  Result<platform::HttpResponse> page = fail("not sent");
  lines = captured_stderr([&] { page = fetch(callback(port_of(url), "/callback?token=" + secret + "&state=" + state_of(url))); });
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, login_failure_page());
  EXPECT_EQ(auth_changes(), 0u);
  EXPECT_EQ(lines, "[auth] could not store the session token: the keyring is locked\n");
  EXPECT_THAT(lines, Not(HasSubstr(secret)));

  // The browser may come back once the keyring works again.
  store->fail_writes = false;
  page = fetch(callback(port_of(url), "/callback?token=" + secret + "&state=" + state_of(url)));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, login_success_page());
  EXPECT_EQ(store->token(), secret);
}

TEST(LoginToken, OnlyJwtShapedTokensOfBoundedLengthAreTaken) {
  struct Case {
    std::string token;
    bool taken;
  };
  const Case cases[] = {
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl", true},
      {"h.p.s", true},
      {"a-b_c.D-E_F.0-9", true},
      {std::string(SESSION_TOKEN_MAX_LENGTH - 4, 'a') + ".b.c", true},
      {std::string(SESSION_TOKEN_MAX_LENGTH - 3, 'a') + ".b.c", false},
      {"", false},
      {"token", false},
      {"a.b", false},
      {"a.b.c.d", false},
      {"a..c", false},
      {".b.c", false},
      {"a.b.", false},
      {"a.b.c=", false},
      {"a.b+c.d", false},
      {"a.b c.d", false},
      {"a.b.c\n", false},
      {"a.\xC3\xA9.c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(well_formed_session_token(c.token), c.taken) << c.token;
}

TEST_F(LoginTest, HostileCallbacksAreRefusedAndTheServerKeepsListening) {
  std::string url = begin();
  const auto port = port_of(url);
  const std::string state = state_of(url);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string good = "?token=h.p.s&state=" + state;
  const std::string failure(login_failure_page());
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      // One Host header, and only the right one.
      {"GET /callback" + good + " HTTP/1.1\r\n" + host + "Host: evil.example\r\n\r\n", 400, ""},
      {"GET /callback" + good + " HTTP/1.1\r\nHost: evil.example\r\n" + host + "\r\n", 400, ""},
      // Exactly GET /callback over HTTP/1.x.
      {"GET /callbackXYZ" + good + " HTTP/1.1\r\n" + host + "\r\n", 404, ""},
      {"GET /callback/../x" + good + " HTTP/1.1\r\n" + host + "\r\n", 404, ""},
      {"GET /callback/x" + good + " HTTP/1.1\r\n" + host + "\r\n", 404, ""},
      {"POST /callback" + good + " HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", 405, ""},
      {"HEAD /callback" + good + " HTTP/1.1\r\n" + host + "\r\n", 405, ""},
      {"GET /callback" + good + " HTTP/9.9\r\n" + host + "\r\n", 505, ""},
      // A NUL byte in the request line (the rest would be dropped unseen) or a doubled blank.
      {"GET /callback" + good + std::string("\0junk", 5) + " HTTP/1.1\r\n" + host + "\r\n", 400, ""},
      {"GET  /callback" + good + " HTTP/1.1\r\n" + host + "\r\n", 400, ""},
      {"GET /callback" + good + "  HTTP/1.1\r\n" + host + "\r\n", 400, ""},
      // An empty or malformed token.
      {"GET /callback?token=&state=" + state + " HTTP/1.1\r\n" + host + "\r\n", 200, failure},
      {"GET /callback?token=abc&state=" + state + " HTTP/1.1\r\n" + host + "\r\n", 200, failure},
      {"GET /callback?token=a.b.c%0A&state=" + state + " HTTP/1.1\r\n" + host + "\r\n", 200, failure},
      {"GET /callback?token=" + std::string(SESSION_TOKEN_MAX_LENGTH, 'a') + ".b.c&state=" + state + " HTTP/1.1\r\n" +
           host + "\r\n",
       200, failure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 80));
    tarn::test::Raw raw(port);
    ASSERT_TRUE(raw.send(c.request));
    auto response = raw.read_response(c.request.starts_with("HEAD"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    if (c.status != 505) {
      EXPECT_EQ(response->body, c.body);
    }
  }
  EXPECT_EQ(store->token(), std::nullopt);
  EXPECT_EQ(auth_changes(), 0u);

  auto ok = fetch(callback(port, "/callback" + good));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->body, login_success_page());
  EXPECT_EQ(store->token(), "h.p.s");
}

TEST_F(LoginTest, WithoutACallbackTheServerEndsAfterTheDeadline) {
  set_login_timings({std::chrono::milliseconds(300), std::chrono::milliseconds(50)});
  std::string url = begin();
  ASSERT_TRUE(wait_until_idle(std::chrono::seconds(10)));
  EXPECT_FALSE(fetch(callback(port_of(url), "/callback?token=t&state=" + state_of(url))));
  // A new sign-in makes a new state and a new listener.
  std::string next = begin();
  EXPECT_NE(next, url);
}

}  // namespace
}  // namespace tarn::account::test
