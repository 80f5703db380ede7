/*
 * Finds and activates the window in front with blocking XCB round trips. Each operation first asks
 * whether a live EWMH window manager is present, then uses either its root properties and messages
 * or the X server's input focus. The overloads without a connection borrow Qt's and pass null when
 * there is none, which the others answer with none or false.
 */
#include "x11_foreground.hpp"

#include "x11_xcb.hpp"

#include <QGuiApplication>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace tarn::platform::qt {

// The atom is created if it does not exist yet, so XCB_ATOM_NONE means that the request itself
// failed.
xcb_atom_t x11_intern(xcb_connection_t* c, std::string_view name) {
  auto r = xcb_owned(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, /*only_if_exists=*/0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// Reads one 32-bit item. The value may still be XCB_WINDOW_NONE, which callers check for
// themselves.
std::optional<xcb_window_t> x11_window_property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property) {
  if (property == XCB_ATOM_NONE) return std::nullopt;
  auto r = xcb_owned(xcb_get_property_reply(
      c, xcb_get_property(c, 0, window, property, XCB_ATOM_WINDOW, 0, 1), nullptr));
  if (!r || r->type != XCB_ATOM_WINDOW || r->format != 32 || xcb_get_property_value_length(r.get()) < 4)
    return std::nullopt;
  xcb_window_t value;
  std::memcpy(&value, xcb_get_property_value(r.get()), sizeof value);
  return value;
}

namespace {

// A window manager that follows EWMH names a live check window on the root and on itself.
bool has_ewmh_window_manager(xcb_connection_t* c, xcb_window_t root) {
  const xcb_atom_t check = x11_intern(c, "_NET_SUPPORTING_WM_CHECK");
  auto child = x11_window_property(c, root, check);
  if (!child || *child == XCB_WINDOW_NONE) return false;
  // The root property can outlive a window manager that has exited; reading it back from the
  // window it names tells a live one from a leftover.
  auto self = x11_window_property(c, *child, check);
  return self && *self == *child;
}

struct QtConnection {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = XCB_WINDOW_NONE;
};

QtConnection qt_connection() {
  auto* app = qGuiApp;
  if (!app) return {};
  auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
  // The native interface is null when Qt runs on another platform than X11.
  if (!x11 || !x11->connection()) return {};
  xcb_connection_t* c = x11->connection();
  const xcb_setup_t* setup = xcb_get_setup(c);
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
  if (!screens.rem) return {};
  // The root is that of the connection's first screen.
  return {c, screens.data->root};
}

}  // namespace

std::optional<NativeWindow> x11_active_window(xcb_connection_t* c, std::uint32_t root) {
  if (!c) return std::nullopt;
  if (has_ewmh_window_manager(c, root)) {
    auto active = x11_window_property(c, root, x11_intern(c, "_NET_ACTIVE_WINDOW"));
    // With a window manager present, no active window is a final answer; the input focus is not
    // consulted.
    if (!active || *active == XCB_WINDOW_NONE) return std::nullopt;
    return static_cast<NativeWindow>(*active);
  }
  auto focus = xcb_owned(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  // None (0) and PointerRoot (1) name no window.
  if (!focus || focus->focus <= 1 || focus->focus == root) return std::nullopt;
  return static_cast<NativeWindow>(focus->focus);
}

bool x11_window_exists(xcb_connection_t* c, NativeWindow window) {
  // X window ids have 32 bits: without the range check 0x100000001 would be cut to 1 and name
  // another window.
  if (!c || window == 0 || window > UINT32_MAX) return false;
  auto r = xcb_owned(xcb_get_window_attributes_reply(
      c, xcb_get_window_attributes(c, static_cast<xcb_window_t>(window)), nullptr));
  return r != nullptr;
}

bool x11_request_activation(xcb_connection_t* c, std::uint32_t root, NativeWindow window) {
  // Also turns away a null connection, before the window manager check would use it.
  if (!x11_window_exists(c, window)) return false;
  const auto target = static_cast<xcb_window_t>(window);
  if (has_ewmh_window_manager(c, root)) {
    xcb_client_message_event_t message;
    // The whole event is sent, so the data fields not set below must be zero.
    std::memset(&message, 0, sizeof message);
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = target;
    message.type = x11_intern(c, "_NET_ACTIVE_WINDOW");
    message.data.data32[0] = 2;  // source indication: a pager, which window managers obey
    message.data.data32[1] = XCB_CURRENT_TIME;
    message.data.data32[2] = XCB_WINDOW_NONE;
    auto cookie = xcb_send_event_checked(
        c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
        reinterpret_cast<const char*>(&message));
    auto error = xcb_owned(xcb_request_check(c, cookie));
    // True means that the X server took the message; the window manager may still decline to
    // activate the window.
    return error == nullptr;
  }
  // The raise is not checked; the result depends on the focus request alone, which the server
  // refuses for a window that is not viewable.
  const std::uint32_t raise[] = {XCB_STACK_MODE_ABOVE};
  xcb_configure_window(c, target, XCB_CONFIG_WINDOW_STACK_MODE, raise);
  auto error = xcb_owned(xcb_request_check(
      c, xcb_set_input_focus_checked(c, XCB_INPUT_FOCUS_PARENT, target, XCB_CURRENT_TIME)));
  return error == nullptr;
}

std::optional<NativeWindow> x11_active_window() {
  auto q = qt_connection();
  return x11_active_window(q.connection, q.root);
}

bool x11_request_activation(NativeWindow window) {
  auto q = qt_connection();
  return x11_request_activation(q.connection, q.root, window);
}

bool x11_window_exists(NativeWindow window) { return x11_window_exists(qt_connection().connection, window); }

}  // namespace tarn::platform::qt
