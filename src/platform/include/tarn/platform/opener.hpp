// The desktop's URL opener (xdg-open), run as a child process without a shell.
#pragma once

#include <chrono>
#include <string_view>

#include "tarn/platform/result.hpp"

namespace tarn::platform {

// How long the opener is given to report a failure by its exit status. An opener still running
// then is taken to have started the browser (a browser that runs in the opener's foreground keeps
// it running); it is reaped when it ends.
inline constexpr std::chrono::milliseconds OPENER_SETTLE{2500};

// Runs "xdg-open" (found on PATH) with `url` as its one argument and waits at most `settle` for it
// to end. Fails when it cannot be started, or ends within `settle` with a non-zero status or by a
// signal; the text names the opener and its status.
Status open_with_system_opener(std::string_view url, std::chrono::milliseconds settle = OPENER_SETTLE);

}  // namespace tarn::platform
