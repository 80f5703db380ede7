#include "tarn/account/build_info.hpp"

namespace tarn::account {

std::string_view app_identifier() { return TARN_APP_IDENTIFIER; }
std::string_view app_version() { return TARN_APP_VERSION; }
std::string_view default_service_base_url() {
  std::string_view url = TARN_SERVICE_BASE_URL;
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

}  // namespace tarn::account
