// The application context: everything fixed when the program is built.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/context/embedded.hpp"
#include "tarn/platform/result.hpp"
#include "tarn/platform/semver.hpp"
#include "tarn/platform/tray.hpp"

namespace tarn::context {

inline constexpr std::string_view kProductName = "Tarn Desktop Companion";
inline constexpr std::string_view kVersion = "0.2.25";
inline constexpr std::string_view kDescription =
    "Tarn The Isle desktop companion - proximity voice chat and live minimap";
inline constexpr std::string_view kPackageName = "tarn_desktop_companion";
inline constexpr std::string_view kDevUrl = "http://localhost:1420/";
inline constexpr std::string_view kFrontendDir = "../dist";

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; font-src 'self' "
    "data:; img-src 'self' data: blob: http://127.0.0.1:* https:; media-src 'self' blob: mediastream:; connect-src "
    "'self' ipc: http://ipc.localhost http://127.0.0.1:* https: wss:; worker-src 'self' blob:; child-src 'self' "
    "blob:; frame-src 'none'; object-src 'none'; base-uri 'self'; form-action 'none'";
static_assert(kContentSecurityPolicy.size() == 404);

inline constexpr std::string_view kDevContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline' 'unsafe-eval' 'wasm-unsafe-eval'; style-src 'self' "
    "'unsafe-inline'; font-src 'self' data:; img-src 'self' data: blob: http://127.0.0.1:* http://localhost:* "
    "https:; media-src 'self' blob: mediastream:; connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:* "
    "http://localhost:* ws://localhost:* ws://127.0.0.1:* https: wss:; worker-src 'self' blob:; child-src 'self' "
    "blob:; object-src 'none'; base-uri 'self'";
static_assert(kDevContentSecurityPolicy.size() == 468);

inline constexpr std::string_view kBundleIconPaths[] = {"icons/32x32.png", "icons/128x128.png",
                                                       "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};

// The application identifier: a reverse-domain name from the build configuration.
std::string_view app_identifier();

struct PackageInfo {
  std::string name;
  Semver version;
  std::string description;
  std::string package_name;
};

// The one capability granted to the program's own page in its two windows.
struct Capability {
  std::string identifier = "app-windows";
  std::vector<std::string> windows{"debug", "hud"};
  bool local_only = true;
  std::vector<std::string> opener_scope{"mailto:*", "tel:*", "http://*", "https://*"};
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string content_security_policy;
  std::string dev_content_security_policy;
  std::string dev_url;
  PackageInfo package_info;
  platform::TrayImage default_window_icon;
  std::span<const EmbeddedAsset> assets;
  std::vector<std::string> script_hashes;
  std::map<std::string, std::vector<std::string>> inline_script_hashes;
  Capability command_permissions;
};

// Copies the generated values into their records.
AppContext build_generated_context();

// `asset_get`: the file served under `path`, decompressed; an error for an unknown path.
Result<std::string> asset_get(const AppContext& context, std::string_view path);

// The content type the page's files are served with.
std::string_view mime_type_for(std::string_view path);

// Whether the page may open this address in the system browser (the opener's scope).
bool opener_allows(const Capability& capability, std::string_view url);

// Whether a window label is one the capability names.
bool capability_covers_window(const Capability& capability, std::string_view label);

}  // namespace tarn::context
