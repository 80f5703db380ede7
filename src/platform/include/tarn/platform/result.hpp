// Errors are values: every fallible operation returns Result<T> (a value or a display text).
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tarn {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

inline Status ok() { return {}; }

}  // namespace tarn
