/*
 * Builds a PNG in memory without a compression library. Pixels are first gathered into raw
 * scanlines, which are then wrapped in a zlib stream of stored blocks, and that stream becomes the
 * single IDAT chunk between IHDR and IEND. Two checksums are involved: Adler-32 over the raw
 * scanlines closes the zlib stream, and a CRC-32 closes each chunk.
 */
#include <array>
#include <cstdint>
#include <string>

#include "tarn/fake/fake_service.hpp"

namespace tarn::fake {

namespace {

std::uint32_t crc32(const std::string& data, std::size_t from) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = from; i < data.size(); ++i) c = table[(c ^ static_cast<std::uint8_t>(data[i])) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// The length counts only the data, while the CRC covers type and data, so `start` is taken after
// the length is written. Empty data still gives a full 12-byte chunk, as IEND needs.
void chunk(std::string& out, const char* type, const std::string& data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::size_t start = out.size();
  out.append(type, 4);
  out.append(data);
  put32(out, crc32(out, start));
}

}  // namespace

std::string make_png(std::uint32_t width, std::uint32_t height,
                     const std::function<std::uint32_t(std::uint32_t, std::uint32_t)>& pixel) {
  std::string raw;
  raw.reserve(static_cast<std::size_t>(height) * (1 + width * 4));
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);  // no filter
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint32_t p = pixel(x, y);
      raw.push_back(static_cast<char>(p >> 24));
      raw.push_back(static_cast<char>(p >> 16));
      raw.push_back(static_cast<char>(p >> 8));
      raw.push_back(static_cast<char>(p));
    }
  }
  // zlib stream of stored (uncompressed) deflate blocks.
  std::string z = "\x78\x01";
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  // A stored block's length has 16 bits, hence the 65535 limit: 70000 raw bytes become blocks of
  // 65535 and 4465. `pos == 0` lets an empty image still emit its one final block.
  for (std::size_t pos = 0; pos < raw.size() || pos == 0;) {
    std::size_t n = std::min<std::size_t>(65535, raw.size() - pos);
    bool last = pos + n >= raw.size();
    z.push_back(last ? 1 : 0);
    // Deflate wants the length low byte first, then its complement: 4465 (0x1171) is written as 71
    // 11 8E EE.
    z.push_back(static_cast<char>(n & 0xFF));
    z.push_back(static_cast<char>(n >> 8));
    z.push_back(static_cast<char>(~n & 0xFF));
    z.push_back(static_cast<char>((~n >> 8) & 0xFF));
    z.append(raw, pos, n);
    pos += n;
    if (last) break;
  }
  put32(z, (b << 16) | a);

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(ihdr, width);
  put32(ihdr, height);
  // The explicit length keeps the zero bytes, which would otherwise end the string early.
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  return png;
}

}  // namespace tarn::fake
