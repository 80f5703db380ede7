// The drawn part of a window on X11: its bounding shape (X Shape extension). Outside the shape the
// X server shows the windows below, whether or not a compositing manager runs.
#pragma once

#include <optional>
#include <vector>

#include "tarn/platform/result.hpp"
#include "tarn/platform/window.hpp"

struct xcb_connection_t;

namespace tarn::platform::qt {

// A rectangle in the window's physical pixels.
struct PhysicalRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalRect&) const = default;
};

// Logical rectangles to physical ones at `scale`, each grown outwards to whole pixels and kept
// within what an X rectangle can hold.
std::vector<PhysicalRect> to_physical(const std::vector<WindowRect>& rects, double scale);

// Sets the bounding shape of `window` to the union of `rects` (an empty list: nothing is drawn), or
// with none gives the window back its whole area. Waits for the server's answer.
Status x11_set_bounding_shape(xcb_connection_t* connection, NativeWindow window,
                              const std::optional<std::vector<PhysicalRect>>& rects);

// The same on Qt's own XCB connection; an error when Qt does not run on X11.
Status x11_set_bounding_shape(NativeWindow window, const std::optional<std::vector<PhysicalRect>>& rects);

}  // namespace tarn::platform::qt
