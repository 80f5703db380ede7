// Runs against the Secret Service of the session bus (tests/account/with-keyring.sh).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "tarn/account/build_info.hpp"
#include "tarn/account/commands.hpp"
#include "tarn/account/services.hpp"
#include "tarn/account/token.hpp"
#include "tarn/platform/memory_app.hpp"
#include "tarn/platform/secret_store.hpp"

namespace tarn::account::test {
namespace {

// What another process (secret-tool) finds in the Secret Service.
std::string lookup_elsewhere(const std::string& service, const std::string& account) {
  std::string command = "secret-tool lookup service '" + service + "' account '" + account + "' 2>/dev/null";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "<popen failed>";
  std::array<char, 256> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe)) out += buffer.data();
  ::pclose(pipe);
  return out;
}

class SecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These tests write and delete the companion's own entry: never in the player's keyring, only
    // in the throw-away one that the test environments start.
    if (!std::getenv("TARN_TEST_ENV_INNER") && !std::getenv("TARN_KEYRING_SANDBOX"))
      GTEST_SKIP() << "run inside tools/with-test-env.sh or tests/account/with-keyring.sh";
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no D-Bus session";
  }
};

TEST_F(SecretTest, StoresReadsReplacesAndDeletes) {
  auto store = platform::make_secret_credential_store();
  const std::string service = "gg.tarn.test", account = "secret-test";
  ASSERT_TRUE(store->delete_password(service, account));  // absent is fine
  auto none = store->get_password(service, account);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, std::nullopt);

  ASSERT_TRUE(store->set_password(service, account, "one"));
  ASSERT_TRUE(store->set_password(service, account, "two"));
  auto two = store->get_password(service, account);
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(*two, "two");
  EXPECT_EQ(*store->get_password(service, "other-account"), std::nullopt);

  ASSERT_TRUE(store->delete_password(service, account));
  EXPECT_EQ(*store->get_password(service, account), std::nullopt);
}

TEST_F(SecretTest, TheSessionTokenOutlivesTheProgram) {
  set_credential_store(nullptr);  // the production store
  const std::string token = "h.eyJzdGVhbUlkNjQiOiI3NjU2MTE5ODAwMDAwMDAwMSJ9.s";
  ASSERT_TRUE(save_session_token(token));
  // Another process, and a fresh store of this one, find it under the application identifier.
  EXPECT_EQ(lookup_elsewhere(std::string(app_identifier()), "session-token"), token);
  EXPECT_EQ(*platform::make_secret_credential_store()->get_password(app_identifier(), "session-token"), token);
  EXPECT_EQ(auth_status().dump(), R"({"loggedIn":true,"steamId":"76561198000000001"})");

  auto app = platform::MemoryApp::create();
  logout(*app);
  EXPECT_EQ(lookup_elsewhere(std::string(app_identifier()), "session-token"), "");
  EXPECT_EQ(auth_status().dump(), R"({"loggedIn":false})");
}

}  // namespace
}  // namespace tarn::account::test
