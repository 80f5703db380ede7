// The desktop's URL opener (xdg-open), run as a child process without a shell.
#pragma once

#include <functional>
#include <string_view>

#include "tarn/platform/result.hpp"

namespace tarn::platform {

// How the opener ended: ok, or a failure whose text names the opener and its status.
using OpenerExit = std::function<void(Status)>;

// Starts "xdg-open" (found on PATH) with `url` as its one argument and returns at once, without
// waiting for it: fails only when it cannot be started. The opener may end at once or stay as long
// as the browser it started runs; whenever it ends, `on_exit` is called once, on a thread of its
// own, with how it ended (a non-zero status or a signal is a failure). Never called when the
// opener could not be started. While the opener of an address has not ended, the same address is
// refused at once ("the browser was already asked…") and nothing is started.
Status open_with_system_opener(std::string_view url, OpenerExit on_exit = {});

}  // namespace tarn::platform
