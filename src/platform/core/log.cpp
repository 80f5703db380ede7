/*
 * Writes a line to standard error through plain write calls, with its newline already appended so
 * both go out together, and ends the process without running exit handlers or static destructors.
 */
#include "tarn/platform/log.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tarn {

void log_stderr(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out.push_back('\n');
  const char* data = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n <= 0) return;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

void fatal_exit(std::string_view line, int code) {
  if (!line.empty()) log_stderr(line);
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace tarn
