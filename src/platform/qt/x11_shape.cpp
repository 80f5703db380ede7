/*
 * Rounds logical rectangles out to whole device pixels and hands them to the X server as a
 * window's bounding shape. The output of to_physical is what the shape calls expect, because they
 * narrow each field to 16 bits and rely on the clamping done there. The overload without a
 * connection finds Qt's and forwards to the other, which sends one checked request and waits for
 * its result.
 */
#include "x11_shape.hpp"

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <algorithm>
#include <cmath>
#include <string>

namespace tarn::platform::qt {

namespace {
// X rectangles hold x and y as signed 16-bit numbers, so edges are brought into this range before
// any cast.
constexpr double kMinCoordinate = -32768;
constexpr double kMaxCoordinate = 32767;
}  // namespace

std::vector<PhysicalRect> to_physical(const std::vector<WindowRect>& rects, double scale) {
  // Written as a negated test so that NaN, which fails every comparison, also falls back to 1,
  // like zero, negative and infinite scales.
  if (!(scale > 0) || !std::isfinite(scale)) scale = 1.0;
  std::vector<PhysicalRect> out;
  out.reserve(rects.size());
  for (const WindowRect& r : rects) {
    const double left = std::clamp(std::floor(r.x * scale), kMinCoordinate, kMaxCoordinate);
    const double top = std::clamp(std::floor(r.y * scale), kMinCoordinate, kMaxCoordinate);
    // The far edge is rounded, not the width. With x 3, width 2 and scale 1.25 the edges 3.75 and
    // 6.25 become 3 and 7, so 4 pixels; rounding the width alone would give 3 and cut off the last
    // one.
    const double right = std::clamp(std::ceil((static_cast<double>(r.x) + r.width) * scale), kMinCoordinate, kMaxCoordinate);
    const double bottom = std::clamp(std::ceil((static_cast<double>(r.y) + r.height) * scale), kMinCoordinate, kMaxCoordinate);
    // Drops empty rectangles and also those wholly outside the range, whose two edges clamp to the
    // same value.
    if (right <= left || bottom <= top) continue;
    out.push_back(PhysicalRect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                               static_cast<std::uint32_t>(std::min(right - left, 65535.0)),
                               static_cast<std::uint32_t>(std::min(bottom - top, 65535.0))});
  }
  return out;
}

Status x11_set_bounding_shape(xcb_connection_t* c, NativeWindow window,
                              const std::optional<std::vector<PhysicalRect>>& rects) {
  if (!c || xcb_connection_has_error(c)) return fail("no X connection");
  if (window == 0 || window > UINT32_MAX) return fail("not an X window");
  // This reply belongs to XCB's own cache and must not be freed.
  const xcb_query_extension_reply_t* shape = xcb_get_extension_data(c, &xcb_shape_id);
  if (!shape || !shape->present) return fail("the X server has no Shape extension");
  const auto id = static_cast<xcb_window_t>(window);
  xcb_void_cookie_t cookie;
  if (!rects) {
    // A mask of None removes the shape altogether, whereas a list of zero rectangles sets an empty
    // one.
    cookie = xcb_shape_mask_checked(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, id, 0, 0, XCB_PIXMAP_NONE);
  } else {
    std::vector<xcb_rectangle_t> list;
    list.reserve(rects->size());
    for (const PhysicalRect& r : *rects)
      list.push_back(xcb_rectangle_t{static_cast<std::int16_t>(r.x), static_cast<std::int16_t>(r.y),
                                     static_cast<std::uint16_t>(r.width), static_cast<std::uint16_t>(r.height)});
    cookie = xcb_shape_rectangles_checked(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_UNSORTED, id, 0,
                                          0, static_cast<std::uint32_t>(list.size()), list.data());
  }
  // Blocks until the server has handled the request; a returned error is the caller's to free.
  if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
    const int code = error->error_code;
    std::free(error);
    return fail("the X server refused the window's shape (error " + std::to_string(code) + ")");
  }
  return ok();
}

Status x11_set_bounding_shape(NativeWindow window, const std::optional<std::vector<PhysicalRect>>& rects) {
  auto* app = qGuiApp;
  auto* x11 = app ? app->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->connection()) return fail("not running on X11");
  return x11_set_bounding_shape(x11->connection(), window, rects);
}

}  // namespace tarn::platform::qt
