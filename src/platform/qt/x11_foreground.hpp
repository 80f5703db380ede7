// The window in front and bringing a window to the front, through the window manager's EWMH
// properties (`_NET_ACTIVE_WINDOW`). Without a window manager the X server's input focus stands in.
#pragma once

#include <cstdint>
#include <optional>

#include "tarn/platform/window.hpp"

struct xcb_connection_t;

namespace tarn::platform::qt {

// On a given connection and root window (also usable without Qt).
std::optional<NativeWindow> x11_active_window(xcb_connection_t* connection, std::uint32_t root);
// Asks the window manager to activate `window` (an EWMH client message, as a pager would send it);
// without a window manager, gives it the input focus directly. False when the window is gone or
// the request could not be sent.
bool x11_request_activation(xcb_connection_t* connection, std::uint32_t root, NativeWindow window);
// Whether `window` still names a window.
bool x11_window_exists(xcb_connection_t* connection, NativeWindow window);

// The same on Qt's own XCB connection; answers none/false when Qt does not run on X11.
std::optional<NativeWindow> x11_active_window();
bool x11_request_activation(NativeWindow window);
bool x11_window_exists(NativeWindow window);

}  // namespace tarn::platform::qt
