// Values fixed when the program is built, as the account code reads them: the identifier and
// version come from the application context, the service base URL from the build settings.
#pragma once

#include <string_view>

namespace tarn::account {

// The application identifier (build setting TARN_APP_IDENTIFIER): the credential's service name.
std::string_view app_identifier();
// The program's version text ("0.2.25").
std::string_view app_version();
// The service base URL (build setting TARN_SERVICE_BASE_URL; a development build's run may choose
// its port, see tarn/platform/dev_build.hpp), without a trailing slash.
std::string_view default_service_base_url();

}  // namespace tarn::account
