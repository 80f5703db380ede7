// Shared test fixture: the fake service over HTTPS, a curl client that trusts its test authority,
// an in-memory credential store and the in-memory platform.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

#include "tarn/account/services.hpp"
#include "tarn/account/site.hpp"
#include "tarn/account/token.hpp"
#include "tarn/account/build_info.hpp"
#include "tarn/fake/fake_service.hpp"
#include "memory_credentials.hpp"
#include "tarn/platform/curl_http.hpp"
#include "tarn/platform/memory_app.hpp"

namespace tarn::account::test {

class MemoryCredentialStore final : public tarn::test::MemoryCredentials {
 public:
  std::optional<std::string> token() { return secret(app_identifier(), "session-token"); }
};

inline platform::CurlOptions test_curl_options(const fake::FakeService& service) {
  platform::CurlOptions options;
  options.connect_timeout = std::chrono::seconds(5);
  options.low_speed_time = std::chrono::seconds(10);
  options.extra_ca_file = service.ca_file().string();
  return options;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fake::FakeService::start();
    ASSERT_TRUE(started) << started.error();
    service = std::move(*started);
    store = std::make_shared<MemoryCredentialStore>();
    set_credential_store(store);
    auto options = test_curl_options(*service);
    set_http_client(platform::make_curl_http_client(options));
    set_http_client_factory([options] { return platform::make_curl_http_client(options); });
    set_service_base_url(service->base_url());
    forget_site_failures();
    app = platform::MemoryApp::create();
  }
  void TearDown() override {
    set_http_client(nullptr);
    set_http_client_factory(nullptr);
    set_credential_store(nullptr);
    set_service_base_url("");
    service.reset();
  }
  void sign_in(const std::string& token = "header.eyJzdGVhbUlkNjQiOiI3NjU2MTE5ODAwMDAwMDAwMSJ9.sig") {
    ASSERT_TRUE(save_session_token(token));
  }
  std::size_t auth_changes() { return app->events_named("auth-changed").size(); }

  std::unique_ptr<fake::FakeService> service;
  std::shared_ptr<MemoryCredentialStore> store;
  std::shared_ptr<platform::MemoryApp> app;
};

// Lines written to stderr while `body` runs.
template <class F>
std::string captured_stderr(F&& body) {
  ::testing::internal::CaptureStderr();
  body();
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace tarn::account::test
