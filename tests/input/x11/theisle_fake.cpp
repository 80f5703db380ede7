// A stand-in for the game's window: full screen, focused, named the active window on the root
// (as a window manager would), with its process id and a blank cursor. Prints every key it
// receives ("key press 55") on stdout, one line each, and "ready <window>" once mapped.
//   --class NAME  sets the window's class (WM_CLASS instance and class) to NAME
//   --warp        puts the pointer back to the window's centre after every move, as Wine does for a
//                 game that captures the mouse
// Built twice: as "theisle-fake" and, for the game run by a loader, as "wine-loader-fake".
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
  const auto value = reply ? reply->atom : XCB_NONE;
  std::free(reply);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string window_class;
  bool warp = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--class" && i + 1 < argc) window_class = argv[++i];
    if (arg == "--warp") warp = true;
  }
  int screen_number = 0;
  auto* c = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(c)) return 1;
  auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;

  // A cursor without a single visible pixel.
  const auto pixmap = xcb_generate_id(c);
  xcb_create_pixmap(c, 1, pixmap, screen->root, 1, 1);
  const auto gc = xcb_generate_id(c);
  const std::uint32_t zero = 0;
  xcb_create_gc(c, gc, pixmap, XCB_GC_FOREGROUND, &zero);
  const xcb_rectangle_t all{0, 0, 1, 1};
  xcb_poly_fill_rectangle(c, pixmap, gc, 1, &all);
  const auto cursor = xcb_generate_id(c);
  xcb_create_cursor(c, cursor, pixmap, pixmap, 0, 0, 0, 0, 0, 0, 0, 0);

  const auto window = xcb_generate_id(c);
  const std::uint32_t values[] = {screen->black_pixel,
                                  XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                      XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                      XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_POINTER_MOTION,
                                  cursor};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, screen->width_in_pixels,
                    screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK | XCB_CW_CURSOR, values);
  const std::uint32_t pid = static_cast<std::uint32_t>(getpid());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 8, "The Isle");
  if (!window_class.empty()) {
    const std::string both = window_class + '\0' + window_class + '\0';
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(both.size()), both.data());
  }
  const auto centre_x = static_cast<std::int16_t>(screen->width_in_pixels / 2);
  const auto centre_y = static_cast<std::int16_t>(screen->height_in_pixels / 2);
  xcb_map_window(c, window);
  xcb_flush(c);

  bool ready = false;
  while (auto* event = xcb_wait_for_event(c)) {
    switch (event->response_type & 0x7f) {
      case XCB_EXPOSE:
        if (!ready) {
          ready = true;
          xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
          xcb_change_property(c, XCB_PROP_MODE_REPLACE, screen->root, atom(c, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW,
                              32, 1, &window);
          xcb_warp_pointer(c, XCB_NONE, window, 0, 0, 0, 0, centre_x, centre_y);
          xcb_flush(c);
          std::printf("ready %u\n", window);
        }
        break;
      case XCB_MOTION_NOTIFY: {
        const auto* motion = reinterpret_cast<xcb_motion_notify_event_t*>(event);
        if (warp && ready && (motion->event_x != centre_x || motion->event_y != centre_y)) {
          xcb_warp_pointer(c, XCB_NONE, window, 0, 0, 0, 0, centre_x, centre_y);
          xcb_flush(c);
        }
        break;
      }
      case XCB_KEY_PRESS:
        std::printf("key press %u\n", reinterpret_cast<xcb_key_press_event_t*>(event)->detail);
        break;
      case XCB_KEY_RELEASE:
        std::printf("key release %u\n", reinterpret_cast<xcb_key_release_event_t*>(event)->detail);
        break;
      case XCB_BUTTON_PRESS:
        std::printf("button press %u\n", reinterpret_cast<xcb_button_press_event_t*>(event)->detail);
        break;
      case XCB_BUTTON_RELEASE:
        std::printf("button release %u\n", reinterpret_cast<xcb_button_release_event_t*>(event)->detail);
        break;
      default:
        break;
    }
    std::free(event);
  }
  return 0;
}
