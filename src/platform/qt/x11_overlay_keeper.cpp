#include "x11_overlay_keeper.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <vector>

#include "overlay_stacking.hpp"
#include "x11_foreground.hpp"
#include "x11_xcb.hpp"

namespace tarn::platform::qt {

namespace {
constexpr std::uint32_t kIconicState = 3;  // WM_STATE's state field
constexpr std::chrono::milliseconds kRestackInterval{100};
}  // namespace

struct X11OverlayKeeper::Session {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = XCB_WINDOW_NONE;
  xcb_window_t overlay = XCB_WINDOW_NONE;
  xcb_atom_t active_atom = XCB_ATOM_NONE;
  xcb_atom_t state_atom = XCB_ATOM_NONE;
  xcb_atom_t fullscreen_atom = XCB_ATOM_NONE;
  xcb_atom_t wm_state_atom = XCB_ATOM_NONE;
  xcb_atom_t restack_atom = XCB_ATOM_NONE;

  std::vector<xcb_window_t> watched;  // the window in front and the anchor, whose state and size we follow
  std::optional<xcb_window_t> anchor;  // what the overlay is a transient of, by our doing
  // WM_TRANSIENT_FOR as the overlay's toolkit set it, given back once there is no anchor.
  std::optional<xcb_window_t> own_transient_for;
  RestackPacer pacer{kRestackInterval};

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

  bool overlay_minimised() const {
    auto r = xcb_owned(
        xcb_get_property_reply(c, xcb_get_property(c, 0, overlay, wm_state_atom, wm_state_atom, 0, 1), nullptr));
    if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) < 4) return false;
    std::uint32_t state;
    std::memcpy(&state, xcb_get_property_value(r.get()), sizeof state);
    return state == kIconicState;
  }

  // Follows the state and size of `front` and `anchor` (and of nothing else).
  void watch(xcb_window_t front, std::optional<xcb_window_t> anchor_window) {
    std::vector<xcb_window_t> wanted;
    for (xcb_window_t w : {front, anchor_window.value_or(XCB_WINDOW_NONE)})
      if (w != XCB_WINDOW_NONE && w != overlay && std::find(wanted.begin(), wanted.end(), w) == wanted.end())
        wanted.push_back(w);
    const std::uint32_t none[] = {0};
    const std::uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    for (xcb_window_t w : watched)
      if (std::find(wanted.begin(), wanted.end(), w) == wanted.end()) xcb_change_window_attributes(c, w, XCB_CW_EVENT_MASK, none);
    for (xcb_window_t w : wanted)
      if (std::find(watched.begin(), watched.end(), w) == watched.end()) xcb_change_window_attributes(c, w, XCB_CW_EVENT_MASK, mask);
    watched = std::move(wanted);
  }

  bool is_watched(xcb_window_t window) const { return std::find(watched.begin(), watched.end(), window) != watched.end(); }

  // Mapped and viewable: neither minimised (window managers unmap minimised clients) nor gone.
  bool shown(xcb_window_t window) const {
    auto r = xcb_owned(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
    return r && r->map_state == XCB_MAP_STATE_VIEWABLE;
  }

  // The child of the root that holds `window` (the window manager's frame around a client).
  std::optional<xcb_window_t> top_level(xcb_window_t window) const {
    for (int depth = 0; depth < 16; ++depth) {
      auto tree = xcb_owned(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
      if (!tree) return std::nullopt;
      if (tree->parent == root || tree->parent == XCB_WINDOW_NONE) return window;
      window = tree->parent;
    }
    return std::nullopt;
  }

  // Whether the overlay lies below `other` in the stacking order (unknown counts as not below).
  bool below(xcb_window_t other) const {
    const auto mine = top_level(overlay);
    const auto theirs = top_level(other);
    if (!mine || !theirs || *mine == *theirs) return false;
    auto tree = xcb_owned(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
    if (!tree) return false;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());  // bottom to top
    const int count = xcb_query_tree_children_length(tree.get());
    for (int i = 0; i < count; ++i) {
      if (children[i] == *mine) return true;  // met first: lower
      if (children[i] == *theirs) return false;
    }
    return false;
  }

  // Asks the window manager to put the overlay right above `sibling` (EWMH, as a pager would).
  void restack_above(xcb_window_t sibling) {
    xcb_client_message_event_t message;
    std::memset(&message, 0, sizeof message);
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = overlay;
    message.type = restack_atom;
    message.data.data32[0] = 2;  // source indication: a pager
    message.data.data32[1] = sibling;
    message.data.data32[2] = XCB_STACK_MODE_ABOVE;
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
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
    front.window = x11_active_window(c, root);
    const auto window = front.window ? static_cast<xcb_window_t>(*front.window) : static_cast<xcb_window_t>(XCB_WINDOW_NONE);
    // Followed before they are read, so that no change after the reading goes unseen.
    watch(window, anchor);
    if (window != XCB_WINDOW_NONE && window != overlay) {
      front.fullscreen_state = has_fullscreen_state(window);
      front.rect = rect_of(window);
      front.above_overlay = below(window);
    }

    std::optional<NativeWindow> current;
    if (anchor) current = *anchor;
    const bool current_shown = anchor && shown(*anchor);
    const auto next = overlay_anchor(current, current_shown, overlay, rect_of(overlay), front);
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
      watch(window, anchor);
      // Window managers keep a transient above its parent, but not all of them when the parent is
      // raised or brought back from minimised: the overlay asks for its place again, at most once
      // a restack interval, so that a game that keeps raising itself meets a few requests a second
      // rather than a busy loop.
      if (below(parent) && pacer.request(std::chrono::steady_clock::now())) restack_above(parent);
    } else if (anchor) {
      if (present == anchor) set_transient_for(own_transient_for);
      anchor.reset();
    }
    // Window managers minimise a window's transients with it, sometimes only after the overlay
    // has left it. The overlay has no taskbar button and is never minimised on its own: outside a
    // game it is shown again, which mapping a minimised window asks for (ICCCM).
    if (!anchor && overlay_minimised()) xcb_map_window(c, overlay);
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
  session->wm_state_atom = x11_intern(session->c, "WM_STATE");
  session->restack_atom = x11_intern(session->c, "_NET_RESTACK_WINDOW");

  // Property changes (the window in front) and the stacking of the top-level windows.
  const std::uint32_t root_mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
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
          if ((e->window == s.root && e->atom == s.active_atom) || (s.is_watched(e->window) && e->atom == s.state_atom) ||
              (e->window == s.overlay && (e->atom == XCB_ATOM_WM_TRANSIENT_FOR || e->atom == s.wm_state_atom)))
            changed = true;
          break;
        }
        case XCB_CONFIGURE_NOTIFY:
        case XCB_MAP_NOTIFY:
        case XCB_UNMAP_NOTIFY:
          changed = true;
          break;
        case XCB_DESTROY_NOTIFY: {
          auto* e = reinterpret_cast<xcb_destroy_notify_event_t*>(event);
          if (e->window == s.overlay) overlay_gone = true;
          std::erase(s.watched, e->window);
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
      // Events that arrived during the update's round trips wait in XCB's queue, not on the socket.
      continue;
    }
    const auto wait = s.pacer.wait(std::chrono::steady_clock::now());
    const int ready = poll(fds, 2, wait ? static_cast<int>(wait->count()) : -1);
    if (ready < 0 && errno != EINTR) return;
    if (ready > 0 && (fds[1].revents & POLLIN)) return;
    if (s.pacer.due(std::chrono::steady_clock::now(), ready == 0)) {
      s.update();
      anchor_ = s.anchor.value_or(0);
    }
  }
}

}  // namespace tarn::platform::qt
