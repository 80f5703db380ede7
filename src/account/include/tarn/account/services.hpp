// The outside services the account code talks through: the shared HTTP client (`HTTP_CLIENT`),
// the maker of one-off clients, the credential store and the service base URL. Production uses
// libcurl and the Secret Service, made on first use; tests replace them before any request.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tarn/platform/credentials.hpp"
#include "tarn/platform/http.hpp"

namespace tarn::account {

// `HTTP_CLIENT`: the one client every service request of the program uses (also the map sync).
std::shared_ptr<platform::HttpClient> http_client();
// `http_client_new`: a client of its own for one request (the update check).
std::shared_ptr<platform::HttpClient> new_http_client();
std::shared_ptr<platform::CredentialStore> credential_store();
// The service base URL without a trailing slash.
std::string service_base_url();

// Replacements (tests); nullptr or an empty text returns to the production default.
void set_http_client(std::shared_ptr<platform::HttpClient> client);
void set_http_client_factory(std::function<std::shared_ptr<platform::HttpClient>()> factory);
void set_credential_store(std::shared_ptr<platform::CredentialStore> store);
void set_service_base_url(std::string url);

}  // namespace tarn::account
