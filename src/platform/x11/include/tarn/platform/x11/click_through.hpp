// Making a window click-through from a connection of the caller's own: no event loop of the
// toolkit that owns the window is needed, so it works while that loop is stalled.
#pragma once

#include <cstdint>

#include "tarn/platform/result.hpp"

namespace tarn::platform::x11 {

// Empties the input shape of the X window `window`: pointer input passes through it to whatever
// lies below. Opens and closes its own connection to `display` ($DISPLAY when null or empty).
Status make_window_click_through(std::uint64_t window, const char* display = nullptr);

}  // namespace tarn::platform::x11
