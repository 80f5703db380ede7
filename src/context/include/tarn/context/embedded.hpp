// The page's files as compiled into the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tarn::context {

struct EmbeddedAsset {
  std::string_view path;                     // request path, with a leading "/"
  std::span<const unsigned char> compressed;  // one brotli stream
  std::size_t served_size;                    // bytes after decompression
};

namespace generated {
extern const EmbeddedAsset kAssets[];
extern const std::size_t kAssetCount;
extern const char* const kScriptHashes[];  // ends with nullptr
}  // namespace generated

}  // namespace tarn::context
