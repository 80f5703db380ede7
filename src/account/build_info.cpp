/*
 * Gives the identifier, version and service address of this build; the address sits in a static
 * string so the returned view stays valid.
 */
#include "tarn/account/build_info.hpp"

#include <string>

#include "tarn/context/context.hpp"
#include "tarn/platform/dev_build.hpp"

namespace tarn::account {

std::string_view app_identifier() { return context::app_identifier(); }
std::string_view app_version() { return context::kVersion; }
std::string_view default_service_base_url() {
  static const std::string url = platform::dev::service_base_url(TARN_SERVICE_BASE_URL);
  return url;
}

}  // namespace tarn::account
