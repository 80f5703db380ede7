// What the map synchronisation shares with the service client: the service base URL, the client
// identification headers and the way a response status is written in diagnostics.
#pragma once

#include <string>

#include "tarn/platform/http.hpp"

namespace tarn::minimap {

// The service base URL of this build, without a trailing slash.
std::string map_service_base_url();

// "X-Client-App", "X-Client-Version", "X-Client-OS", in this order.
platform::HttpHeaders map_client_identification_headers();

// "404 Not Found"; a code without a standard reason phrase: "599 <unknown status code>".
std::string map_http_status_text(int status);

}  // namespace tarn::minimap
