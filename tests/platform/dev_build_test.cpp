/*
 * Pins how the service address and extra CA file are chosen. The table test drives
 * loopback_base_with_port directly, passing the port as an argument. The RunEnvironment tests go
 * through service_base_url and extra_ca_file, which take overrides from environment variables only
 * under TARN_DEVELOPMENT_BUILD, so their expectations differ by build. A refused port leaves the
 * compiled address in force.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "tarn/platform/dev_build.hpp"

namespace tarn::platform::dev {
namespace {

TEST(DevBuild, ARunChoosesOnlyThePortOfALoopbackService) {
  struct Case {
    std::string_view compiled;
    std::optional<std::string_view> port;
    std::optional<std::string> expected;  // none: refused
  };
  const Case cases[] = {
      {"https://127.0.0.1:8443", std::nullopt, "https://127.0.0.1:8443"},
      {"https://127.0.0.1:8443/", std::nullopt, "https://127.0.0.1:8443"},
      {"https://tarn.gg", std::nullopt, "https://tarn.gg"},
      {"https://127.0.0.1:8443", "8543", "https://127.0.0.1:8543"},
      {"https://127.0.0.1:8443/", "1", "https://127.0.0.1:1"},
      {"https://127.0.0.1:8443", "65535", "https://127.0.0.1:65535"},
      {"https://127.0.0.1:8443", "0", std::nullopt},
      {"https://127.0.0.1:8443", "65536", std::nullopt},
      {"https://127.0.0.1:8443", "", std::nullopt},
      {"https://127.0.0.1:8443", "-1", std::nullopt},
      {"https://127.0.0.1:8443", "+8543", std::nullopt},
      {"https://127.0.0.1:8443", " 8543", std::nullopt},
      {"https://127.0.0.1:8443", "8543 ", std::nullopt},
      {"https://127.0.0.1:8443", "8543/evil", std::nullopt},
      {"https://127.0.0.1:8443", "8543@example.com", std::nullopt},
      {"https://127.0.0.1:8443", "0x21", std::nullopt},
      {"https://127.0.0.1:8443", "99999999999999999999", std::nullopt},
      // Only a service on the loopback address takes another port.
      {"https://tarn.gg", "8543", std::nullopt},
      {"https://tarn.gg:443", "8543", std::nullopt},
      {"http://127.0.0.1:8443", "8543", std::nullopt},
      {"https://127.0.0.1.example.com:8443", "8543", std::nullopt},
      {"https://127.0.0.1:8443/api", "8543", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto url = loopback_base_with_port(c.compiled, c.port);
    const std::string what = std::string(c.compiled) + " with " + std::string(c.port.value_or("(none)"));
    if (c.expected) {
      // ASSERT ends the test here on a refusal, so the next line never dereferences a missing
      // value.
      ASSERT_TRUE(url.has_value()) << what << ": " << url.error();
      EXPECT_EQ(*url, *c.expected) << what;
    } else {
      EXPECT_FALSE(url.has_value()) << what << " gave " << url.value_or("");
    }
  }
}

// The environment of a run, restored afterwards.
class RunEnvironment : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so one test's overrides can't reach the next.
  void TearDown() override {
    ::unsetenv("TARN_DEV_SERVICE_PORT");
    ::unsetenv("TARN_DEV_CA_FILE");
  }
};

TEST_F(RunEnvironment, OnlyADevelopmentBuildListensToIt) {
  ::setenv("TARN_DEV_SERVICE_PORT", "8543", 1);
  ::setenv("TARN_DEV_CA_FILE", "/elsewhere/ca.pem", 1);
#ifdef TARN_DEVELOPMENT_BUILD
  EXPECT_EQ(service_base_url("https://127.0.0.1:8443"), "https://127.0.0.1:8543");
  EXPECT_EQ(extra_ca_file(), "/elsewhere/ca.pem");
#else
  EXPECT_EQ(service_base_url("https://127.0.0.1:8443"), "https://127.0.0.1:8443");
  EXPECT_EQ(extra_ca_file(), TARN_EXTRA_CA_FILE);
#endif
  // The production service never takes a port from the environment.
  testing::internal::CaptureStderr();
  EXPECT_EQ(service_base_url("https://tarn.gg/"), "https://tarn.gg");
  const std::string said = testing::internal::GetCapturedStderr();
#ifdef TARN_DEVELOPMENT_BUILD
  EXPECT_NE(said.find("[dev] TARN_DEV_SERVICE_PORT ignored"), std::string::npos) << said;
#endif
  // The message may name the variable but not the address, in either build.
  EXPECT_EQ(said.find("tarn.gg"), std::string::npos) << "a service URL was logged: " << said;

  // Unset or empty: the build's own values.
  ::setenv("TARN_DEV_SERVICE_PORT", "", 1);
  ::unsetenv("TARN_DEV_CA_FILE");
  // An empty variable counts as unset here, although loopback_base_with_port refuses an empty
  // port. The values changed since the calls above, so a development build must not keep its first
  // reading.
  EXPECT_EQ(service_base_url("https://127.0.0.1:8443"), "https://127.0.0.1:8443");
  EXPECT_EQ(extra_ca_file(), TARN_EXTRA_CA_FILE);
}

// 85433 is all digits but above 65535. A development build says so on stderr, while other builds
// ignore the variable silently.
TEST_F(RunEnvironment, ABadPortIsReportedAndTheBuildsOwnStands) {
  ::setenv("TARN_DEV_SERVICE_PORT", "85433", 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(service_base_url("https://127.0.0.1:8443"), "https://127.0.0.1:8443");
  const std::string said = testing::internal::GetCapturedStderr();
#ifdef TARN_DEVELOPMENT_BUILD
  EXPECT_EQ(said, "[dev] TARN_DEV_SERVICE_PORT ignored: not a port number (1 to 65535)\n");
#else
  EXPECT_EQ(said, "");
#endif
}

}  // namespace
}  // namespace tarn::platform::dev
