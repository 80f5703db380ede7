// A stand-in for a game's window in the end-to-end tests: one X window filled with a single colour,
// optionally asking the window manager for the full-screen state before it is mapped (as games do),
// that reports on its standard output what it receives:
//
//   window <id>           once it is mapped
//   press <x> <y> <button> a pointer button went down in it (window coordinates)
//   key <keycode>          a key went down while it had the focus
//   focus in | focus out   the keyboard focus came or went
//
//   tarn-e2e-game-window [--fullscreen] [--colour RRGGBB] [--title TEXT] [--class NAME]
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr);
  xcb_atom_t atom = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(r);
  return atom;
}

void set_text(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type, std::string_view text) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, property, type, 8, static_cast<uint32_t>(text.size()), text.data());
}

}  // namespace

int main(int argc, char** argv) {
  bool fullscreen = false;
  uint32_t colour = 0x2050d0;
  std::string title = "tarn-e2e-game";
  std::string class_name = "tarn-e2e-game";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--fullscreen") {
      fullscreen = true;
    } else if (arg == "--colour" && i + 1 < argc) {
      colour = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 16));
    } else if (arg == "--title" && i + 1 < argc) {
      title = argv[++i];
    } else if (arg == "--class" && i + 1 < argc) {
      class_name = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--fullscreen] [--colour RRGGBB] [--title TEXT] [--class NAME]\n", argv[0]);
      return 2;
    }
  }

  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
  xcb_screen_t* screen = screens.data;

  const xcb_window_t window = xcb_generate_id(c);
  const uint32_t values[] = {colour, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_KEY_PRESS |
                                         XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  const uint16_t width = fullscreen ? screen->width_in_pixels : 800;
  const uint16_t height = fullscreen ? screen->height_in_pixels : 600;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, width, height, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);

  set_text(c, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, title);
  set_text(c, window, intern(c, "_NET_WM_NAME"), intern(c, "UTF8_STRING"), title);
  const std::string wm_class = class_name + '\0' + class_name + '\0';
  set_text(c, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, wm_class);
  // WM_HINTS: the input field set, so the window manager gives it the focus.
  const uint32_t hints[9] = {1, 1, 0, 0, 0, 0, 0, 0, 0};
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, hints);
  const uint32_t pid = static_cast<uint32_t>(getpid());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, intern(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
  if (fullscreen) {
    // Set before mapping: the window manager reads it when it takes the window on.
    const xcb_atom_t state = intern(c, "_NET_WM_STATE_FULLSCREEN");
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, intern(c, "_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 1, &state);
  }
  xcb_map_window(c, window);
  xcb_flush(c);

  bool announced = false;
  while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
    switch (event->response_type & 0x7f) {
      case XCB_MAP_NOTIFY:
        if (!announced) {
          announced = true;
          std::printf("window %u\n", window);
        }
        break;
      case XCB_BUTTON_PRESS: {
        auto* press = reinterpret_cast<xcb_button_press_event_t*>(event);
        std::printf("press %d %d %u\n", press->event_x, press->event_y, press->detail);
        break;
      }
      case XCB_KEY_PRESS:
        std::printf("key %u\n", reinterpret_cast<xcb_key_press_event_t*>(event)->detail);
        break;
      case XCB_FOCUS_IN:
      case XCB_FOCUS_OUT: {
        auto* focus = reinterpret_cast<xcb_focus_in_event_t*>(event);
        // Focus moving between the window and its children or grabs is not a change for a game.
        if (focus->mode == XCB_NOTIFY_MODE_NORMAL && focus->detail != XCB_NOTIFY_DETAIL_INFERIOR)
          std::printf("focus %s\n", (event->response_type & 0x7f) == XCB_FOCUS_IN ? "in" : "out");
        break;
      }
      default:
        break;
    }
    std::fflush(stdout);
    std::free(event);
  }
  return 0;
}
