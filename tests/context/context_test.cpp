/*
 * Checks the application context generated at build time against fixed configuration values and
 * against the frontend files on disk. Files are read and hashed here independently, then compared
 * with the embedded paths, the script hashes and the bytes that asset_get returns. Pages are the
 * one exception to byte equality, because they gain a policy element. The last tests pin the
 * content types, the URLs the opener accepts and the windows the capability covers.
 */
#include "tarn/context/context.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace tarn::context {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line endings untouched for the byte comparison. A file that cannot be opened
// yields an empty string, not an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Builds a script source as a Content-Security-Policy spells it, quotes included. The 32-byte
// digest becomes 44 base64 characters, which with the terminating NUL fit the 64-byte buffer; the
// returned length leaves the NUL out.
std::string sha256_source(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  unsigned char text[64];
  int length = EVP_EncodeBlock(text, digest, static_cast<int>(size));
  return "'sha256-" + std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(length)) + "'";
}

// Set by the build. It must be the same frontend output that was embedded, or the path and hash
// comparisons fail.
const fs::path kDist = TARN_FRONTEND_DIST;

TEST(Context, CarriesTheBuildConfiguration) {
  const AppContext c = build_generated_context();
  EXPECT_EQ(c.product_name, "Tarn Desktop Companion");
  EXPECT_EQ(c.version, "0.2.25");
  EXPECT_EQ(c.package_info.version, (Semver{0, 2, 25, "", ""}));
  EXPECT_EQ(c.package_info.package_name, "tarn_desktop_companion");
  // Both policies are pinned by length, so any edit that changes one's size has to update its
  // number here.
  EXPECT_EQ(c.content_security_policy.size(), 404u);
  EXPECT_EQ(c.dev_content_security_policy.size(), 468u);
  EXPECT_EQ(c.dev_url, "http://localhost:1420/");
  EXPECT_FALSE(c.identifier.empty());
  // The default window icon: 32 x 32 RGBA, a round badge (transparent corners, opaque centre).
  ASSERT_EQ(c.default_window_icon.rgba.size(), 4096u);
  // Pixels are four bytes with alpha last, so byte 3 is the alpha of the top-left corner. The next
  // check takes row 16, column 16: (16 * 32 + 16) * 4 + 3 = 2115.
  EXPECT_EQ(c.default_window_icon.rgba[3], 0);
  EXPECT_EQ(c.default_window_icon.rgba[(16 * 32 + 16) * 4 + 3], 255);
}

TEST(Context, ServesEveryPageFileByteExactWithThePolicyInItsPages) {
  const AppContext c = build_generated_context();
  std::set<std::string> dist_paths;
  std::vector<std::string> hashes;
  for (const auto& entry : fs::recursive_directory_iterator(kDist)) {
    if (!entry.is_regular_file()) continue;
    // Embedded paths start with a slash and use forward slashes on each platform, hence the prefix
    // and generic_string().
    dist_paths.insert("/" + fs::relative(entry.path(), kDist).generic_string());
    if (entry.path().extension() == ".js") hashes.push_back(sha256_source(read_file(entry.path())));
  }
  std::set<std::string> embedded_paths;
  for (const auto& asset : c.assets) embedded_paths.insert(std::string(asset.path));
  // Equality works both ways: a file that was not embedded and an embedded file gone from disk
  // both fail.
  EXPECT_EQ(embedded_paths, dist_paths);

  // Sets, because two scripts with identical bytes share one hash and the directory order is
  // unspecified.
  std::set<std::string> expected_hashes(hashes.begin(), hashes.end());
  EXPECT_EQ(std::set<std::string>(c.script_hashes.begin(), c.script_hashes.end()), expected_hashes);

  for (const auto& path : dist_paths) {
    auto served = asset_get(c, path);
    ASSERT_TRUE(served) << path;
    // The leading slash has to go: joining kDist with an absolute path would discard kDist.
    const std::string original = read_file(kDist / path.substr(1));
    if (path.ends_with(".html")) {
      // The page gains exactly one meta element carrying the policy and the script hashes.
      const auto at = served->find("<meta http-equiv=\"Content-Security-Policy\" content=\"");
      ASSERT_NE(at, std::string::npos) << path;
      // 9 is the length of content=" with its opening quote, so the policy text starts right after
      // it.
      const auto content_start = served->find("content=\"", at) + 9;
      const auto content_end = served->find('"', content_start);
      const std::string policy = served->substr(content_start, content_end - content_start);
      const auto end = served->find('>', at) + 1;
      // Cutting the element out must restore the file exactly, which shows that nothing else in
      // the page was changed.
      EXPECT_EQ(served->substr(0, at) + served->substr(end), original) << path;
      EXPECT_TRUE(policy.starts_with("default-src 'self'; script-src 'self' 'wasm-unsafe-eval'")) << policy;
      for (const auto& h : expected_hashes) EXPECT_NE(policy.find(h), std::string::npos) << h;
      EXPECT_NE(policy.find("frame-src 'none'; object-src 'none'; base-uri 'self'; form-action 'none'"),
                std::string::npos);
      // A policy in a meta element does not govern scripts that precede it. A page without scripts
      // passes too, since find then returns npos, the largest value.
      EXPECT_LT(at, served->find("<script")) << "the policy must come before the first script";
    } else {
      EXPECT_EQ(*served, original) << path;
    }
  }
  // Lookup is by exact path: a missing slash is not added and ".." is not resolved, even though
  // /index.html exists.
  EXPECT_FALSE(asset_get(c, "/no-such-file.js"));
  EXPECT_FALSE(asset_get(c, "index.html")) << "request paths carry their leading slash";
  EXPECT_FALSE(asset_get(c, "/assets/../index.html"));
}

TEST(Context, ContentTypes) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {{"/index.html", "text/html"},         {"/assets/index-x.js", "text/javascript"},
               {"/assets/index-x.css", "text/css"},  {"/assets/rnnoise-x.wasm", "application/wasm"},
               {"/sounds/mute_sound.mp3", "audio/mpeg"}, {"/x.unknown", "application/octet-stream"}};
  for (const auto& c : cases) EXPECT_EQ(mime_type_for(c.path), c.type) << c.path;
}

TEST(Context, OpenerScopeAndWindows) {
  const Capability cap;
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {{"https://tarn.gg/help", true},  {"http://example.com", true},  {"mailto:a@b.c", true},
               {"tel:+123", true},              {"file:///etc/passwd", false}, {"javascript:alert(1)", false},
               {"tarn://app/index.html", false}, {"https://", false},         {"HTTPS://x", true},
               {"ftp://x", false}};
  for (const auto& c : cases) EXPECT_EQ(opener_allows(cap, c.url), c.allowed) << c.url;
  EXPECT_TRUE(capability_covers_window(cap, "hud"));
  EXPECT_TRUE(capability_covers_window(cap, "debug"));
  EXPECT_FALSE(capability_covers_window(cap, "other"));
}

}  // namespace
}  // namespace tarn::context
