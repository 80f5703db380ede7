// What a development build lets each run choose when it starts, so that runs side by side (`make
// run` on other ports, a checkout reached through another path) need no build of their own. A
// release build compiles none of it: it talks to its own service and trusts only the system's
// authorities, whatever its environment says.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tarn/platform/result.hpp"

namespace tarn::platform::dev {

// A development build is one configured with an extra certificate authority and a service base URL
// on the loopback address (https://127.0.0.1:PORT).

// The certificate authority trusted besides the system's: in a development build the file named by
// TARN_DEV_CA_FILE when that is set, else the build setting TARN_EXTRA_CA_FILE (empty in a release
// build).
std::string extra_ca_file();

// The service base URL for this run: `compiled` (the build setting), or in a development build
// https://127.0.0.1:PORT when TARN_DEV_SERVICE_PORT holds a port number. A value that is not one
// is reported once and the build's own URL stands.
std::string service_base_url(std::string_view compiled);

// The rule of service_base_url: `compiled` with its port replaced by `port_text` (decimal, 1 to
// 65535), or with no text `compiled` as it is. Only a base https://127.0.0.1:PORT takes another port.
Result<std::string> loopback_base_with_port(std::string_view compiled, std::optional<std::string_view> port_text);

}  // namespace tarn::platform::dev
