// Diagnostics: single lines on the standard error stream, "[area] text".
#pragma once

#include <string_view>

namespace tarn {

// Writes `line` plus a line end to stderr in one write, so lines from threads never interleave.
void log_stderr(std::string_view line);

// The one way the program ends on a fatal failure: writes `line` (when not empty) like
// `log_stderr`, flushes the standard streams and ends the process at once with `code`. No static
// destructor or exit handler runs, so nothing is torn down under threads that are still working.
[[noreturn]] void fatal_exit(std::string_view line, int code = 101);

}  // namespace tarn
