/*
 * Gives a window an empty input shape, so that pointer input goes to what lies beneath it while
 * its drawn area stays as it was. The work is done on a connection opened for this call and closed
 * on return; the shape belongs to the window and outlives it.
 */
#include "tarn/platform/x11/click_through.hpp"

#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace tarn::platform::x11 {

Status make_window_click_through(std::uint64_t window, const char* display) {
  if (window == 0 || window > UINT32_MAX) return fail("not an X window");
  xcb_connection_t* raw = xcb_connect(display && *display ? display : nullptr, nullptr);
  // xcb_connect returns an object even on failure, and that too must be disconnected, so it gets
  // its owner before the error test.
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(raw, &xcb_disconnect);
  if (xcb_connection_has_error(raw)) return fail("could not connect to the X server");

  // XFixes must be asked for its version before its requests are used.
  auto version = xcb_xfixes_query_version_reply(raw, xcb_xfixes_query_version(raw, 2, 0), nullptr);
  if (!version) return fail("the X server has no XFixes extension");
  std::free(version);

  // A region made from zero rectangles. Passing None in its place would remove the input shape and
  // make the whole window take input again.
  const xcb_xfixes_region_t empty = xcb_generate_id(raw);
  xcb_xfixes_create_region(raw, empty, 0, nullptr);
  xcb_void_cookie_t set = xcb_xfixes_set_window_shape_region_checked(
      raw, static_cast<xcb_window_t>(window), XCB_SHAPE_SK_INPUT, 0, 0, empty);
  xcb_generic_error_t* error = xcb_request_check(raw, set);
  // The window has its own copy of the shape by now, so the region can go whether or not the
  // request succeeded.
  xcb_xfixes_destroy_region(raw, empty);
  xcb_flush(raw);
  if (error) {
    const int code = error->error_code;
    std::free(error);
    return fail("the X server refused the input shape (error " + std::to_string(code) + ")");
  }
  return ok();
}

}  // namespace tarn::platform::x11
