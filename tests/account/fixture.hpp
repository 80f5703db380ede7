// Shared test fixture: the fake service over HTTPS, a curl client that trusts its test authority,
// an in-memory credential store and the in-memory platform.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

#include "tarn/account/services.hpp"
#include "tarn/account/token.hpp"
#include "tarn/account/build_info.hpp"
#include "tarn/fake/fake_service.hpp"
#include "tarn/platform/curl_http.hpp"
#include "tarn/platform/memory_app.hpp"

namespace tarn::account::test {

class MemoryCredentialStore final : public platform::CredentialStore {
 public:
  Result<std::optional<std::string>> get_password(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    ++reads;
    if (fail_reads) return fail("store locked");
    auto it = secrets_.find(key(service, account));
    if (it == secrets_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status set_password(std::string_view service, std::string_view account, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    if (fail_writes) return fail("the keyring is locked");
    secrets_[key(service, account)] = std::string(secret);
    return ok();
  }
  Status delete_password(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    secrets_.erase(key(service, account));
    ++deletes;
    return ok();
  }
  std::optional<std::string> token() {
    std::lock_guard lock(mutex_);
    auto it = secrets_.find(key(app_identifier(), "session-token"));
    if (it == secrets_.end()) return std::nullopt;
    return it->second;
  }
  bool fail_reads = false;
  bool fail_writes = false;
  int deletes = 0;
  int reads = 0;

 private:
  static std::string key(std::string_view s, std::string_view a) { return std::string(s) + '\n' + std::string(a); }
  std::mutex mutex_;
  std::map<std::string, std::string> secrets_;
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
