#include "x11_overlay_keeper.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "overlay_stacking.hpp"
#include "x11_foreground.hpp"
#include "x11_xcb.hpp"

namespace tarn::platform::qt {

struct X11OverlayKeeper::Session {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = XCB_WINDOW_NONE;
  xcb_window_t overlay = XCB_WINDOW_NONE;
  xcb_atom_t active_atom = XCB_ATOM_NONE;
  xcb_atom_t state_atom = XCB_ATOM_NONE;
  xcb_atom_t fullscreen_atom = XCB_ATOM_NONE;

  xcb_window_t watched = XCB_WINDOW_NONE;  // the window in front whose state and size we follow
  std::optional<xcb_window_t> anchor;      // what the overlay is a transient of, by our doing
  // WM_TRANSIENT_FOR as the overlay's toolkit set it, given back once there is no anchor.
  std::optional<xcb_window_t> own_transient_for;

  ~Session() {
    if (c) xcb_disconnect(c);
  }

  std::optional<ScreenRect> rect_of(xcb_window_t window) const {
    auto geometry = xcb_owned(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
    if (!geometry) return std::nullopt;
    auto at = xcb_owned(xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, root, 0, 0), nullptr));
    if (!at) return std::nullopt;
    return ScreenRect{at->dst_x, at->dst_y, geometry->width, geometry->height};
  }

  bool has_fullscreen_state(xcb_window_t window) const {
    auto r = xcb_owned(xcb_get_property_reply(c, xcb_get_property(c, 0, window, state_atom, XCB_ATOM_ATOM, 0, 64), nullptr));
    if (!r || r->type != XCB_ATOM_ATOM || r->format != 32) return false;
    const int count = xcb_get_property_value_length(r.get()) / 4;
    std::vector<xcb_atom_t> atoms(static_cast<std::size_t>(count));
    if (count > 0) std::memcpy(atoms.data(), xcb_get_property_value(r.get()), atoms.size() * sizeof(xcb_atom_t));
    for (xcb_atom_t atom : atoms)
      if (atom == fullscreen_atom) return true;
    return false;
  }

  void watch(xcb_window_t window) {
    if (window == watched) return;
    const std::uint32_t none[] = {0};
    if (watched != XCB_WINDOW_NONE && watched != overlay)
      xcb_change_window_attributes(c, watched, XCB_CW_EVENT_MASK, none);
    watched = window;
    if (window == XCB_WINDOW_NONE || window == overlay) return;
    const std::uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, mask);
  }

  void set_transient_for(std::optional<xcb_window_t> parent) {
    if (parent)
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, overlay, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 32, 1, &*parent);
    else
      xcb_delete_property(c, overlay, XCB_ATOM_WM_TRANSIENT_FOR);
  }

  // Looks at the window in front and moves the overlay's anchor accordingly.
  void update() {
    ForegroundView front;
    if (auto active = x11_active_window(c, root)) {
      const auto window = static_cast<xcb_window_t>(*active);
      front.window = *active;
      if (window != overlay) {
        front.fullscreen_state = has_fullscreen_state(window);
        front.rect = rect_of(window);
      }
    }
    watch(front.window ? static_cast<xcb_window_t>(*front.window) : static_cast<xcb_window_t>(XCB_WINDOW_NONE));

    std::optional<NativeWindow> current;
    if (anchor) current = *anchor;
    const auto next = overlay_anchor(current, overlay, rect_of(overlay), front);
    const auto present = x11_window_property(c, overlay, XCB_ATOM_WM_TRANSIENT_FOR);
    if (next) {
      const auto parent = static_cast<xcb_window_t>(*next);
      // The toolkit's own value is kept to be given back later; ours is written again if the
      // toolkit replaced it (it sets it each time it shows the window).
      if (present != parent) {
        if (!anchor || present != anchor) own_transient_for = present;
        set_transient_for(parent);
      }
      anchor = parent;
    } else if (anchor) {
      if (present == anchor) set_transient_for(own_transient_for);
      anchor.reset();
    }
    xcb_flush(c);
  }
};

std::unique_ptr<X11OverlayKeeper> X11OverlayKeeper::start(NativeWindow overlay) {
  auto session = std::make_unique<Session>();
  int screen_number = 0;
  session->c = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(session->c)) return nullptr;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(session->c));
  for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) return nullptr;
  session->root = screens.data->root;
  session->overlay = static_cast<xcb_window_t>(overlay);
  session->active_atom = x11_intern(session->c, "_NET_ACTIVE_WINDOW");
  session->state_atom = x11_intern(session->c, "_NET_WM_STATE");
  session->fullscreen_atom = x11_intern(session->c, "_NET_WM_STATE_FULLSCREEN");

  const std::uint32_t root_mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
  xcb_change_window_attributes(session->c, session->root, XCB_CW_EVENT_MASK, root_mask);
  const std::uint32_t overlay_mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_change_window_attributes(session->c, session->overlay, XCB_CW_EVENT_MASK, overlay_mask);
  xcb_flush(session->c);

  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return nullptr;
  std::unique_ptr<X11OverlayKeeper> keeper(new X11OverlayKeeper(std::move(session), wake));
  keeper->thread_ = std::thread([raw = keeper.get()] { raw->run(); });
  return keeper;
}

X11OverlayKeeper::X11OverlayKeeper(std::unique_ptr<Session> session, int wake_fd)
    : session_(std::move(session)), wake_fd_(wake_fd) {}

X11OverlayKeeper::~X11OverlayKeeper() {
  const std::uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  if (wake_fd_ >= 0) close(wake_fd_);
}

std::optional<NativeWindow> X11OverlayKeeper::anchor() const {
  const NativeWindow value = anchor_;
  if (value == 0) return std::nullopt;
  return value;
}

void X11OverlayKeeper::run() {
  pthread_setname_np(pthread_self(), "overlay-keeper");
  Session& s = *session_;
  s.update();
  anchor_ = s.anchor.value_or(0);
  pollfd fds[2] = {{xcb_get_file_descriptor(s.c), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    bool changed = false;
    bool overlay_gone = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(s.c)) {
      switch (event->response_type & 0x7f) {
        case XCB_PROPERTY_NOTIFY: {
          auto* e = reinterpret_cast<xcb_property_notify_event_t*>(event);
          if ((e->window == s.root && e->atom == s.active_atom) || (e->window == s.watched && e->atom == s.state_atom) ||
              (e->window == s.overlay && e->atom == XCB_ATOM_WM_TRANSIENT_FOR))
            changed = true;
          break;
        }
        case XCB_CONFIGURE_NOTIFY:
        case XCB_UNMAP_NOTIFY:
          changed = true;
          break;
        case XCB_DESTROY_NOTIFY: {
          auto* e = reinterpret_cast<xcb_destroy_notify_event_t*>(event);
          if (e->window == s.overlay) overlay_gone = true;
          if (e->window == s.watched) s.watched = XCB_WINDOW_NONE;
          changed = true;
          break;
        }
        default:  // errors for windows that went away meanwhile, and events we do not follow
          break;
      }
      std::free(event);
    }
    if (overlay_gone || xcb_connection_has_error(s.c)) return;
    if (changed) {
      s.update();
      anchor_ = s.anchor.value_or(0);
    }
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents & POLLIN) return;
  }
}

}  // namespace tarn::platform::qt
