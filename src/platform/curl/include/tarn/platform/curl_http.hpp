// The libcurl HTTP client. All clients share one connection cache, DNS cache and TLS session
// cache (a curl share handle), so the program's frequent polls reuse their connections.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "tarn/platform/http.hpp"

namespace tarn::platform {

struct CurlOptions {
  // Longest wait for a connection (TCP and TLS handshake).
  std::chrono::milliseconds connect_timeout{15000};
  // A transfer that moves fewer than `low_speed_bytes` per second for `low_speed_time` is
  // aborted: a half-open connection or a stalled service cannot hold a request for ever.
  long low_speed_bytes = 1;
  std::chrono::seconds low_speed_time{30};
  // A PEM file of certificate authorities trusted besides the system's store. Empty: none.
  // The default is the development build's test authority (dev::extra_ca_file), none in a release build.
  std::string extra_ca_file = default_extra_ca_file();

  static std::string default_extra_ca_file();
};

// Sets up the libraries of the HTTP client (OpenSSL without its at-exit clean-up, then libcurl)
// once per process; made before the first client in any case. Call it at start, before anything
// else may use OpenSSL, so that no exit() frees TLS state under a request in flight.
void curl_global_setup();

// `http_client_new`: a new client with these options (sharing the process's connection cache).
std::shared_ptr<HttpClient> make_curl_http_client(const CurlOptions& options = {});

// `http_client_shared`: the process-wide client, made on first use with the default options.
std::shared_ptr<HttpClient> curl_shared_http_client();

}  // namespace tarn::platform
