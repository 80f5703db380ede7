// Small helpers over XCB shared by the X11 parts of the Qt backend.
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

namespace tarn::platform::qt {

// An XCB reply, freed with the C allocator.
template <class T>
using XcbReply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
XcbReply<T> xcb_owned(T* raw) {
  return XcbReply<T>(raw, &std::free);
}

// The atom of `name` (created if missing); XCB_ATOM_NONE when the server does not answer.
xcb_atom_t x11_intern(xcb_connection_t* c, std::string_view name);

// The first WINDOW value of a property, if the property exists with that type.
std::optional<xcb_window_t> x11_window_property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property);

}  // namespace tarn::platform::qt
