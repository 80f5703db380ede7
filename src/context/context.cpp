/*
 * Builds the application's context from constants fixed at build time and answers questions about
 * it. build_generated_context gathers the names, policies, icon and embedded assets; asset_get
 * then unpacks an asset from that context. The remaining functions map a path to its MIME type and
 * check a capability's URL patterns and window labels.
 */
#include "tarn/context/context.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cmath>

#ifndef TARN_APP_IDENTIFIER
#error "TARN_APP_IDENTIFIER must be defined by the build"
#endif

namespace tarn::context {

std::string_view app_identifier() { return TARN_APP_IDENTIFIER; }

namespace {

// The default window icon: a round badge, 32 x 32 RGBA, drawn with a soft edge.
platform::TrayImage round_badge() {
  platform::TrayImage image{32, 32, std::vector<std::uint8_t>(32 * 32 * 4)};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // Measured from the pixel's centre to the badge's centre at (16, 16), which keeps the badge
      // symmetric.
      const double dx = x + 0.5 - 16.0, dy = y + 0.5 - 16.0;
      const double r = std::sqrt(dx * dx + dy * dy);
      // Full up to a radius of 14 and zero from 15 on. Between them the edge fades: 14.25 gives
      // 0.75, an alpha of 191.
      const double coverage = std::clamp(15.0 - r, 0.0, 1.0);
      const bool ring = r > 11.5;
      auto* px = &image.rgba[static_cast<std::size_t>((y * 32 + x) * 4)];
      px[0] = ring ? 0x4f : 0x1d;  // teal ring around a deep lake-blue centre
      px[1] = ring ? 0xd1 : 0x3b;
      px[2] = ring ? 0xc5 : 0x53;
      px[3] = static_cast<std::uint8_t>(std::lround(coverage * 255));
    }
  }
  return image;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

AppContext build_generated_context() {
  AppContext c;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.identifier = std::string(app_identifier());
  c.content_security_policy = std::string(kContentSecurityPolicy);
  c.dev_content_security_policy = std::string(kDevContentSecurityPolicy);
  c.dev_url = std::string(kDevUrl);
  // kVersion must be a valid semantic version, because the parse result is dereferenced directly.
  c.package_info = PackageInfo{std::string(kProductName), *semver_parse(kVersion), std::string(kDescription),
                               std::string(kPackageName)};
  c.default_window_icon = round_badge();
  // The span refers to the generated table; the compressed bytes are not copied.
  c.assets = std::span<const EmbeddedAsset>(generated::kAssets, generated::kAssetCount);
  // The list of hashes ends with a null pointer.
  for (auto h = generated::kScriptHashes; *h; ++h) c.script_hashes.emplace_back(*h);
  c.inline_script_hashes["/index.html"] = {};
  return c;
}

// The path must match exactly. Each call unpacks the asset again into a new string.
Result<std::string> asset_get(const AppContext& context, std::string_view path) {
  auto it = std::find_if(context.assets.begin(), context.assets.end(),
                         [&](const EmbeddedAsset& a) { return a.path == path; });
  if (it == context.assets.end()) return fail("asset not found: " + std::string(path));
  std::string out(it->served_size, '\0');
  // Goes in as the room available and comes back as the bytes written, so an asset that unpacks to
  // more or less than served_size is reported as damaged.
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(it->compressed.size(), it->compressed.data(), &size,
                              reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      size != it->served_size)
    return fail("embedded asset is damaged: " + std::string(path));
  return out;
}

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"},   {".mjs", "text/javascript"},
      {".css", "text/css"},          {".wasm", "application/wasm"}, {".mp3", "audio/mpeg"},
      {".png", "image/png"},         {".svg", "image/svg+xml"},    {".json", "application/json"},
      {".woff2", "font/woff2"},      {".woff", "font/woff"},       {".ico", "image/x-icon"},
      {".webp", "image/webp"},       {".jpg", "image/jpeg"},       {".txt", "text/plain"},
  };
  // Suffixes are case-sensitive and include the dot, so "data.json" does not match ".js".
  for (const auto& [suffix, type] : kTypes)
    if (ends_with(path, suffix)) return type;
  return "application/octet-stream";
}

bool opener_allows(const Capability& capability, std::string_view raw) {
  // Schemes compare without regard to case, as URL parsers read them.
  std::string url(raw);
  for (char& c : url) {
    if (c == ':') break;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& pattern : capability.opener_scope) {
    std::string_view prefix(pattern);
    if (ends_with(prefix, "*")) prefix.remove_suffix(1);
    if (url.size() > prefix.size() && std::string_view(url).substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

// Labels must match in full; a "*" has no special meaning here.
bool capability_covers_window(const Capability& capability, std::string_view label) {
  return std::find(capability.windows.begin(), capability.windows.end(), label) != capability.windows.end();
}

}  // namespace tarn::context
