#include "tarn/account/build_info.hpp"

#include "tarn/context/context.hpp"

namespace tarn::account {

std::string_view app_identifier() { return context::app_identifier(); }
std::string_view app_version() { return context::kVersion; }
std::string_view default_service_base_url() {
  std::string_view url = TARN_SERVICE_BASE_URL;
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

}  // namespace tarn::account
