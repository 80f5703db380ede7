// The local companion service's voice answers, read through the program's own voice commands:
// a token for the local room, positions and debug records that tests script.
#include <gtest/gtest.h>

#include <openssl/hmac.h>

#include "fixture.hpp"
#include "tarn/account/commands.hpp"

namespace tarn::account::test {
namespace {

std::string decode_segment(std::string_view segment) { return base64url_decode(segment).value_or("(not base64url)"); }

class FakeVoiceTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    fake::FakeServiceOptions options;
    options.voice = {"wss://127.0.0.1:7443", "APIlocal", "local-secret", "tarn"};
    use_service(options);
    // A session whose payload names the player "player-7".
    sign_in("h.eyJzdWIiOiJwbGF5ZXItNyJ9.s");
  }
  // Replaces the fixture's service by one started with `options`, and trusts its authority.
  void use_service(const fake::FakeServiceOptions& options) {
    auto started = fake::FakeService::start(options);
    ASSERT_TRUE(started) << started.error();
    service = std::move(*started);
    auto curl = test_curl_options(*service);
    set_http_client(platform::make_curl_http_client(curl));
    set_http_client_factory([curl] { return platform::make_curl_http_client(curl); });
    set_service_base_url(service->base_url());
  }
};

TEST_F(FakeVoiceTest, TheTokenPointsAtTheRoomForTheSignedInPlayer) {
  Json answer = voice_token(*app);
  ASSERT_TRUE(answer.is_object()) << answer.dump();
  EXPECT_EQ(answer["connected"], true);
  EXPECT_EQ(answer["canUseVoiceDebug"], true);
  EXPECT_EQ(answer["url"], "wss://127.0.0.1:7443");
  const std::string token = answer["token"];
  auto first = token.find('.'), second = token.rfind('.');
  ASSERT_NE(first, second);
  auto claims = SortedJson::parse(decode_segment(token.substr(first + 1, second - first - 1)));
  EXPECT_EQ(claims["iss"], "APIlocal");
  EXPECT_EQ(claims["sub"], "player-7");
  EXPECT_EQ(claims["video"]["room"], "tarn");
  EXPECT_EQ(claims["video"]["roomJoin"], true);
  EXPECT_GT(claims["exp"].get<std::int64_t>(), claims["iat"].get<std::int64_t>());
  // Signed with the room's secret: HS256 over the first two segments.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  std::string signing = token.substr(0, second);
  HMAC(EVP_sha256(), "local-secret", 12, reinterpret_cast<const unsigned char*>(signing.data()), signing.size(), mac, &size);
  EXPECT_EQ(decode_segment(token.substr(second + 1)), std::string(reinterpret_cast<char*>(mac), size));
}

TEST_F(FakeVoiceTest, PositionsAndDebugRecordsFollowWhatTestsScript) {
  Json positions = voice_positions(*app);
  EXPECT_EQ(positions.dump(),
            R"({"connected":true,"peers":[{"audibleRadiusUnits":100.0,"canBroadcastAll":false,"userId":"fake-user-2","x":30.0,"y":0.0}],)"
            R"("self":{"x":0.0,"y":0.0,"yaw":0.0}})");

  service->set_voice_player({"fake-user-2", "Pterra", 250, -40, 90, 60, true, true});
  service->set_voice_player({"player-7", "Me", 5, 6, 45, 80, false, false});
  positions = voice_positions(*app);
  EXPECT_EQ(positions["self"].dump(), R"({"x":5.0,"y":6.0,"yaw":45.0})");
  EXPECT_EQ(positions["peers"].dump(),
            R"([{"audibleRadiusUnits":60.0,"canBroadcastAll":true,"userId":"fake-user-2","x":250.0,"y":-40.0}])");
  Json debug = voice_debug(*app);
  EXPECT_EQ(debug["participants"].size(), 2u);
  EXPECT_EQ(debug["participants"][0].dump(),
            R"({"audibleRadiusUnits":60.0,"displayName":"Pterra","userId":"fake-user-2","vcMuted":true,"x":250.0,"y":-40.0})");

  EXPECT_TRUE(service->remove_voice_player("fake-user-2"));
  EXPECT_EQ(voice_positions(*app)["peers"].dump(), "[]");

  // Out of the game: every voice record says not connected.
  service->set_voice_available(false);
  EXPECT_EQ(voice_token(*app).dump(), R"({"canUseVoiceDebug":false,"connected":false})");
  EXPECT_EQ(voice_positions(*app).dump(), R"({"connected":false})");
  EXPECT_EQ(voice_debug(*app).dump(), R"({"connected":false})");
}

TEST_F(FakeVoiceTest, WithoutARoomVoiceIsNotAvailable) {
  use_service({});
  EXPECT_EQ(voice_token(*app).dump(), R"({"canUseVoiceDebug":false,"connected":false})");
}

}  // namespace
}  // namespace tarn::account::test
