/*
 * Picks the service's base URL and the extra CA file from compiled-in values, which a development
 * build lets environment variables override. A port override can change only the port of a
 * loopback address, never the host, and a refused one is logged and the compiled URL used.
 */
#include "tarn/platform/dev_build.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "tarn/platform/log.hpp"

namespace tarn::platform::dev {

namespace {

constexpr std::string_view kLoopbackBase = "https://127.0.0.1:";

std::optional<std::uint16_t> port_number(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Comparing `end` refuses trailing text: "8443x" parses as 8443 but stops at the x.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

#ifdef TARN_DEVELOPMENT_BUILD
std::optional<std::string_view> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string_view(value);
}
#endif

}  // namespace

Result<std::string> loopback_base_with_port(std::string_view compiled, std::optional<std::string_view> port_text) {
  while (compiled.ends_with('/')) compiled.remove_suffix(1);
  if (!port_text) return std::string(compiled);
  if (!compiled.starts_with(kLoopbackBase) || !port_number(compiled.substr(kLoopbackBase.size())))
    return fail("the service is not on the loopback address");
  const auto port = port_number(*port_text);
  if (!port) return fail("not a port number (1 to 65535)");
  return std::string(kLoopbackBase) + std::to_string(*port);
}

std::string extra_ca_file() {
#ifdef TARN_DEVELOPMENT_BUILD
  if (auto file = environment("TARN_DEV_CA_FILE")) return std::string(*file);
#endif
  return TARN_EXTRA_CA_FILE;
}

std::string service_base_url(std::string_view compiled) {
#ifdef TARN_DEVELOPMENT_BUILD
  auto url = loopback_base_with_port(compiled, environment("TARN_DEV_SERVICE_PORT"));
  if (url) return *url;
  log_stderr("[dev] TARN_DEV_SERVICE_PORT ignored: " + url.error());
#endif
  // With no port text the call returns before any check that can fail, so the result always holds
  // a value.
  return *loopback_base_with_port(compiled, std::nullopt);
}

}  // namespace tarn::platform::dev
