#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <thread>

#include "eventually.hpp"
#include "fixture.hpp"
#include "tarn/account/commands.hpp"

namespace tarn::account::test {
namespace {

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = std::make_shared<MemoryCredentialStore>();
    set_credential_store(store);
    app = platform::MemoryApp::create();
  }
  void TearDown() override { set_credential_store(nullptr); }
  std::shared_ptr<MemoryCredentialStore> store;
  std::shared_ptr<platform::MemoryApp> app;
};

TEST_F(TokenTest, AuthStatusReadsTheSteamIdFromTheTokenPayload) {
  // Payloads: {"steamId64":"76561198000000001"}, {"steamId64":76561198000000001}, {"sub":"x"}, [1], "not json".
  struct Case {
    const char* what;
    std::string token;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"three segments", "h.eyJzdGVhbUlkNjQiOiI3NjU2MTE5ODAwMDAwMDAwMSJ9.sig",
       R"({"loggedIn":true,"steamId":"76561198000000001"})"},
      {"garbage third segment", "h.eyJzdGVhbUlkNjQiOiI3NjU2MTE5ODAwMDAwMDAwMSJ9.%%%!!",
       R"({"loggedIn":true,"steamId":"76561198000000001"})"},
      {"two segments, empty first", ".eyJzdGVhbUlkNjQiOiI3NjU2MTE5ODAwMDAwMDAwMSJ9",
       R"({"loggedIn":true,"steamId":"76561198000000001"})"},
      {"no dot", "eyJzdGVhbUlkNjQiOiI3NjU2MTE5ODAwMDAwMDAwMSJ9", R"({"loggedIn":true,"steamId":null})"},
      {"padding", "h.eyJzdGVhbUlkNjQiOiI3NjU2MTE5ODAwMDAwMDAwMSJ9=.s", R"({"loggedIn":true,"steamId":null})"},
      {"standard alphabet", "h.eyJzdGVhbUlkNjQiOiI3NjU2MTE5ODAwMDAwMDAwMSJ9+/.s", R"({"loggedIn":true,"steamId":null})"},
      {"number", "h.eyJzdGVhbUlkNjQiOjc2NTYxMTk4MDAwMDAwMDAxfQ.s", R"({"loggedIn":true,"steamId":null})"},
      {"member absent", "h.eyJzdWIiOiJ4In0.s", R"({"loggedIn":true,"steamId":null})"},
      {"not an object", "h.WzFd.s", R"({"loggedIn":true,"steamId":null})"},
      {"not JSON", "h.bm90IGpzb24.s", R"({"loggedIn":true,"steamId":null})"},
      {"empty token", "", R"({"loggedIn":true,"steamId":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(save_session_token(c.token));
    EXPECT_EQ(auth_status().dump(), c.expected);
  }
  // At the next start: nothing stored, or a store that cannot be read, is signed out.
  ASSERT_TRUE(store->delete_password(app_identifier(), "session-token"));
  reload_session_token();
  EXPECT_EQ(auth_status().dump(), R"({"loggedIn":false})");
  ASSERT_TRUE(save_session_token("h.eyJzdWIiOiJ4In0.s"));
  reload_session_token();
  store->fail_reads = true;
  EXPECT_EQ(auth_status().dump(), R"({"loggedIn":false})");
  // ... and asked again, so a keyring unlocked later signs the player in.
  store->fail_reads = false;
  EXPECT_EQ(auth_status().dump(), R"({"loggedIn":true,"steamId":null})");
}

TEST_F(TokenTest, TheStoreIsReadAtStartThenOnlyOnSaveLogoutAndA401) {
  ASSERT_TRUE(store->set_password(app_identifier(), "session-token", "stored-at-start"));
  reload_session_token();  // a start
  for (int i = 0; i < 100; ++i) EXPECT_EQ(load_session_token(), "stored-at-start");
  EXPECT_EQ(auth_status()["loggedIn"], true);
  EXPECT_EQ(store->reads, 1);

  // A save replaces the token in memory without reading it back.
  ASSERT_TRUE(save_session_token("signed-in"));
  EXPECT_EQ(load_session_token(), "signed-in");
  EXPECT_EQ(store->reads, 1);

  // A failed save leaves the memory to the store: what the store kept is read again.
  store->fail_writes = true;
  EXPECT_FALSE(save_session_token("lost"));
  store->fail_writes = false;
  EXPECT_EQ(load_session_token(), "signed-in");
  EXPECT_EQ(store->reads, 2);

  // A 401 for an older token reads the store once and keeps the current token.
  forget_rejected_token(*app, "stored-at-start");
  EXPECT_EQ(load_session_token(), "signed-in");
  EXPECT_EQ(store->reads, 3);
  // A 401 for the current one forgets it in memory too.
  forget_rejected_token(*app, "signed-in");
  EXPECT_EQ(load_session_token(), std::nullopt);
  EXPECT_EQ(store->token(), std::nullopt);
  EXPECT_EQ(store->reads, 4);

  ASSERT_TRUE(save_session_token("again"));
  logout(*app);
  EXPECT_EQ(load_session_token(), std::nullopt);
  EXPECT_EQ(auth_status().dump(), R"({"loggedIn":false})");
  EXPECT_EQ(store->reads, 4);
}

// A store whose writes and deletes wait, as a keyring does behind its unlock prompt; its reads
// too, once `hold_reads` is set.
class PromptingStore final : public tarn::test::MemoryCredentials {
 public:
  Result<std::optional<std::string>> get_password(std::string_view service, std::string_view account) override {
    if (hold_reads) wait_for_answer();
    return MemoryCredentials::get_password(service, account);
  }
  Status set_password(std::string_view service, std::string_view account, std::string_view secret) override {
    wait_for_answer();
    return MemoryCredentials::set_password(service, account, secret);
  }
  Status delete_password(std::string_view service, std::string_view account) override {
    wait_for_answer();
    return MemoryCredentials::delete_password(service, account);
  }
  void prompt() {
    std::lock_guard lock(mutex_);
    answered_ = false;
  }
  void answer() {
    {
      std::lock_guard lock(mutex_);
      answered_ = true;
    }
    changed_.notify_all();
  }
  bool waiting() {
    std::lock_guard lock(mutex_);
    return waiting_ > 0;
  }
  std::atomic<bool> hold_reads = false;

 private:
  void wait_for_answer() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.wait(lock, [this] { return answered_; });
    --waiting_;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool answered_ = true;
  int waiting_ = 0;
};

TEST(TokenRead, NeverWaitsBehindASaveOrLogoutHeldUpByTheKeyring) {
  auto store = std::make_shared<PromptingStore>();
  set_credential_store(store);
  auto app = platform::MemoryApp::create();
  ASSERT_TRUE(save_session_token("header.eyJzdGVhbUlkNjQiOiI3NjU2MTE5ODAwMDAwMDAwMSJ9.old"));

  struct Blocked {
    const char* what;
    std::function<void()> run;
    std::optional<std::string> token_meanwhile;
  };
  Blocked cases[] = {
      {"save", [] { (void)save_session_token("header.e30.new"); },
       "header.eyJzdGVhbUlkNjQiOiI3NjU2MTE5ODAwMDAwMDAwMSJ9.old"},
      {"logout", [&] { logout(*app); }, "header.e30.new"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    store->prompt();
    std::thread writer(c.run);
    ASSERT_TRUE(tarn::test::eventually([&] { return store->waiting(); }));
    // Read on another thread, so that a read stuck behind the writer fails the test instead of
    // hanging it; the keyring answers only after the read came back (or the wait ran out).
    auto read = std::async(std::launch::async, [] { return std::make_pair(load_session_token(), auth_status()); });
    const bool returned = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the read waited for the keyring";
    EXPECT_TRUE(store->waiting()) << "the keyring was still asking while the token was read";
    store->answer();
    writer.join();
    auto [token, status] = read.get();
    if (returned) {
      EXPECT_EQ(token, c.token_meanwhile);
      EXPECT_EQ(status["loggedIn"], true);
    }
  }
  EXPECT_EQ(load_session_token(), std::nullopt);
  set_credential_store(nullptr);
}

TEST(TokenRead, AKeyringThatDoesNotAnswerHoldsNoCallerAndItsLateAnswerIsAnnounced) {
  auto store = std::make_shared<PromptingStore>();
  set_credential_store(store);
  auto app = platform::MemoryApp::create();
  const std::string token = "header.eyJzdGVhbUlkNjQiOiI3NjU2MTE5ODAwMDAwMDAwMSJ9.sig";
  ASSERT_TRUE(store->set_password(app_identifier(), "session-token", token));
  const int reads_before = store->reads;

  struct Late {
    const char* what;
    bool fails;  // the keyring's late answer is an error
    std::string status_after;
    std::size_t announced;
  };
  const Late cases[] = {
      {"a token found late", false, R"({"loggedIn":true,"steamId":"76561198000000001"})", 1},
      {"a read that fails late", true, R"({"loggedIn":false})", 0},
  };
  int reads = reads_before;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reload_session_token();  // a start
    store->fail_reads = c.fails;
    store->hold_reads = true;
    store->prompt();
    begin_session_token_read(app);
    ASSERT_TRUE(tarn::test::eventually([&] { return store->waiting(); }));
    // Two callers (say the page's first question and a request) while the keyring holds the read:
    // each is answered signed out, on another thread so that a caller stuck behind the keyring
    // fails the test instead of hanging it.
    auto asked = std::async(std::launch::async, [] { return std::make_pair(auth_status().dump(), load_session_token()); });
    const bool returned = asked.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the caller waited for the keyring";
    EXPECT_TRUE(store->waiting()) << "the keyring was still asking while the callers were answered";
    const auto events_before = app->events_named("auth-changed").size();
    store->answer();
    auto [status, again] = asked.get();
    if (returned) {
      EXPECT_EQ(status, R"({"loggedIn":false})");
      EXPECT_EQ(again, std::nullopt);
    }
    store->hold_reads = false;
    ++reads;
    EXPECT_TRUE(tarn::test::eventually([&] { return store->reads == reads && !store->waiting(); }));
    // The late answer: a token is announced once so the page asks again; a failure changes nothing.
    EXPECT_TRUE(tarn::test::eventually(
        [&] { return app->events_named("auth-changed").size() == events_before + c.announced; }));
    store->fail_reads = false;
    EXPECT_EQ(auth_status().dump(), c.fails ? R"({"loggedIn":true,"steamId":"76561198000000001"})" : c.status_after);
    if (c.fails) ++reads;  // a failed read is tried again on the next question
    EXPECT_EQ(store->reads, reads) << "one read of the keyring at a time, none once the token is known";
    EXPECT_EQ(app->events_named("auth-changed").size(), events_before + c.announced);
  }
  set_credential_store(nullptr);
}

TEST_F(TokenTest, Base64UrlRejectsPaddingForeignCharactersAndLeftoverBits) {
  EXPECT_EQ(base64url_decode("aGk"), "hi");
  EXPECT_EQ(base64url_decode("_-8"), std::string("\xff\xef", 2));
  EXPECT_EQ(base64url_decode(""), "");
  EXPECT_EQ(base64url_decode("aGk="), std::nullopt);
  EXPECT_EQ(base64url_decode("aGl"), std::nullopt);  // non-zero leftover bits
  EXPECT_EQ(base64url_decode("a"), std::nullopt);
  EXPECT_EQ(base64url_decode("a+b/"), std::nullopt);
}

TEST_F(TokenTest, TheTokenLivesUnderTheApplicationIdentifierAndSessionToken) {
  ASSERT_TRUE(save_session_token("tok"));
  auto stored = store->get_password("gg.tarn.companion", "session-token");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, "tok");
  EXPECT_EQ(load_session_token(), "tok");
}

TEST_F(TokenTest, LogoutDeletesAndAlwaysAnnounces) {
  logout(*app);  // nothing stored
  EXPECT_EQ(app->events_named("auth-changed").size(), 1u);
  EXPECT_TRUE(app->events_named("auth-changed")[0].payload.is_null());
  ASSERT_TRUE(save_session_token("tok"));
  logout(*app);
  EXPECT_EQ(load_session_token(), std::nullopt);
  EXPECT_EQ(app->events_named("auth-changed").size(), 2u);
}

TEST_F(TokenTest, AFailedSaveIsReportedWithTheStoresText) {
  store->fail_writes = true;
  auto saved = save_session_token("tok");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "the keyring is locked");
  EXPECT_EQ(load_session_token(), std::nullopt);
}

TEST_F(TokenTest, ForgetOnlyTheTokenThatWasSent) {
  ASSERT_TRUE(save_session_token("new"));
  forget_rejected_token(*app, "old");
  EXPECT_EQ(load_session_token(), "new");
  EXPECT_TRUE(app->events_named("auth-changed").empty());
  forget_rejected_token(*app, "new");
  EXPECT_EQ(load_session_token(), std::nullopt);
  EXPECT_EQ(app->events_named("auth-changed").size(), 1u);
  forget_rejected_token(*app, "new");  // nothing stored any more
  EXPECT_EQ(app->events_named("auth-changed").size(), 1u);
}

}  // namespace
}  // namespace tarn::account::test
