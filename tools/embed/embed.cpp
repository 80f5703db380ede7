// Build step: turns the page's build output into a C++ source that embeds every file as one brotli
// stream, with the content-security policy (and the SHA-256 hashes of the page's scripts) placed
// into each HTML page as a meta element, since the web view cannot add response headers to it.
//
//   tarn_embed <dist dir> <output .cpp>
#include <brotli/encode.h>
#include <openssl/evp.h>

#include "tarn/context/context.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string base64(const unsigned char* data, std::size_t size) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < size; i += 3) {
    unsigned v = data[i] << 16;
    if (i + 1 < size) v |= data[i + 1] << 8;
    if (i + 2 < size) v |= data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < size ? alphabet[(v >> 6) & 63] : '=';
    out += i + 2 < size ? alphabet[v & 63] : '=';
  }
  return out;
}

std::string sha256_source(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return "'sha256-" + base64(digest, size) + "'";
}

std::string compress(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 1024, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    std::cerr << "brotli compression failed\n";
    std::exit(1);
  }
  out.resize(size);
  return out;
}

std::string html_attribute(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"') out += "&quot;";
    else if (c == '&') out += "&amp;";
    else out += c;
  }
  return out;
}

// Adds the script hashes to the script-src directive of the policy.
std::string policy_with_hashes(const std::string& policy, const std::vector<std::string>& hashes) {
  const std::string directive = "script-src ";
  auto at = policy.find(directive);
  if (at == std::string::npos) return policy;
  auto end = policy.find(';', at);
  std::string extra;
  for (const auto& h : hashes) extra += " " + h;
  std::string out = policy;
  out.insert(end == std::string::npos ? out.size() : end, extra);
  return out;
}

std::string with_policy_meta(const std::string& html, const std::string& policy) {
  std::string lower = html;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto head = lower.find("<head");
  if (head == std::string::npos) {
    std::cerr << "an HTML page without <head>: the policy cannot be placed\n";
    std::exit(1);
  }
  auto close = lower.find('>', head);
  std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" + html_attribute(policy) + "\">";
  std::string out = html;
  out.insert(close + 1, meta);
  return out;
}

std::string c_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: tarn_embed <dist dir> <output.cpp>\n";
    return 2;
  }
  const fs::path dist = argv[1];
  const std::string policy(tarn::context::kContentSecurityPolicy);
  if (!fs::is_directory(dist) || !fs::exists(dist / "index.html")) {
    std::cerr << "no page build at " << dist << ": run `npm run build` in frontend first\n";
    return 1;
  }
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(dist))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());

  std::vector<std::string> hashes;
  for (const auto& f : files)
    if (f.extension() == ".js") hashes.push_back(sha256_source(read_file(f)));
  const std::string full_policy = policy_with_hashes(policy, hashes);

  std::ostringstream out;
  out << "// Generated from the page's build output. Do not edit.\n"
      << "#include \"tarn/context/embedded.hpp\"\n\nnamespace tarn::context::generated {\nnamespace {\n";
  std::vector<std::string> paths;
  std::vector<std::size_t> served;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string bytes = read_file(files[i]);
    if (files[i].extension() == ".html") bytes = with_policy_meta(bytes, full_policy);
    const std::string packed = compress(bytes);
    out << "const unsigned char k" << i << "[] = {";
    for (std::size_t j = 0; j < packed.size(); ++j) {
      if (j % 40 == 0) out << "\n";
      out << static_cast<unsigned>(static_cast<unsigned char>(packed[j])) << ',';
    }
    out << "};\n";
    paths.push_back("/" + fs::relative(files[i], dist).generic_string());
    served.push_back(bytes.size());
  }
  out << "}  // namespace\n\nconst EmbeddedAsset kAssets[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i)
    out << "    {" << c_string(paths[i]) << ", {k" << i << ", sizeof k" << i << "}, " << served[i] << "},\n";
  out << "};\nconst std::size_t kAssetCount = " << files.size() << ";\n\nconst char* const kScriptHashes[] = {";
  for (const auto& h : hashes) out << c_string(h) << ", ";
  out << "nullptr};\n\n}  // namespace tarn::context::generated\n";

  std::ofstream file(argv[2], std::ios::binary);
  file << out.str();
  return file ? 0 : 1;
}
