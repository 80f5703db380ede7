// Diagnostics: single lines on the standard error stream, "[area] text".
#pragma once

#include <string_view>

namespace tarn {

// Writes `line` plus a line end to stderr in one write, so lines from threads never interleave.
void log_stderr(std::string_view line);

}  // namespace tarn
