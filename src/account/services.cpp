/*
 * Hands out the HTTP clients, credential store and base URL, each taken from one mutex-guarded set
 * of overrides or, when that slot is empty, from the production default. Getters copy the slot
 * under the lock and turn to defaults or a factory after releasing it. A setter affects later
 * lookups only: a shared_ptr already handed out keeps its object alive.
 */
#include "tarn/account/services.hpp"

#include <mutex>

#include "tarn/account/build_info.hpp"
#include "tarn/account/token.hpp"
#include "tarn/platform/curl_http.hpp"
#include "tarn/platform/secret_store.hpp"

namespace tarn::account {

namespace {

struct Overrides {
  std::mutex mutex;
  std::shared_ptr<platform::HttpClient> http;
  std::function<std::shared_ptr<platform::HttpClient>()> factory;
  std::shared_ptr<platform::CredentialStore> credentials;
  std::string base_url;
};

Overrides& overrides() {
  static Overrides* value = new Overrides();
  return *value;
}

// Built on the first call, so a store set beforehand keeps the real one from being made.
std::shared_ptr<platform::CredentialStore> default_credentials() {
  // Never destroyed, as the overrides: a task worker may still use it while exit() runs.
  static const auto* store = new std::shared_ptr<platform::CredentialStore>(platform::make_secret_credential_store());
  return *store;
}

}  // namespace

std::shared_ptr<platform::HttpClient> http_client() {
  {
    std::lock_guard lock(overrides().mutex);
    if (overrides().http) return overrides().http;
  }
  return platform::curl_shared_http_client();
}

std::shared_ptr<platform::HttpClient> new_http_client() {
  std::function<std::shared_ptr<platform::HttpClient>()> factory;
  {
    std::lock_guard lock(overrides().mutex);
    factory = overrides().factory;
  }
  // Runs unlocked: the mutex is not recursive, so a factory that calls back into these functions
  // would otherwise deadlock.
  return factory ? factory() : platform::make_curl_http_client();
}

std::shared_ptr<platform::CredentialStore> credential_store() {
  {
    std::lock_guard lock(overrides().mutex);
    if (overrides().credentials) return overrides().credentials;
  }
  return default_credentials();
}

std::string service_base_url() {
  std::string url;
  {
    std::lock_guard lock(overrides().mutex);
    url = overrides().base_url;
  }
  // Default and override alike lose all trailing slashes ("base//" becomes "base"), since
  // login_url appends a path that starts with one.
  if (url.empty()) url = std::string(default_service_base_url());
  while (url.ends_with('/')) url.pop_back();
  return url;
}

void set_http_client(std::shared_ptr<platform::HttpClient> client) {
  std::lock_guard lock(overrides().mutex);
  overrides().http = std::move(client);
}

void set_http_client_factory(std::function<std::shared_ptr<platform::HttpClient>()> factory) {
  std::lock_guard lock(overrides().mutex);
  overrides().factory = std::move(factory);
}

void set_credential_store(std::shared_ptr<platform::CredentialStore> store) {
  {
    std::lock_guard lock(overrides().mutex);
    overrides().credentials = std::move(store);
  }
  // Must follow the replacement: dropped earlier, the token could be read again from the old
  // store.
  reload_session_token();
}

void set_service_base_url(std::string url) {
  std::lock_guard lock(overrides().mutex);
  overrides().base_url = std::move(url);
}

}  // namespace tarn::account
