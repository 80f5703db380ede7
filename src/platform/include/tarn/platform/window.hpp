// Windows of the web-view shell: each shows the page, is known by its label, and takes
// fire-and-forget requests (show, focus, click-through, position, size) from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tarn/platform/result.hpp"

namespace tarn::platform {

// Native window handle of the windowing system (an X11 window id here).
using NativeWindow = std::uint64_t;

struct PhysicalPoint {
  double x = 0;
  double y = 0;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
};

struct Monitor {
  std::int32_t x = 0;  // physical position of the top-left corner
  std::int32_t y = 0;
  std::uint32_t width = 0;  // physical size
  std::uint32_t height = 0;
  double scale_factor = 1.0;
};

// A rectangle of a window, in logical pixels from the window's top-left corner.
struct WindowRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const WindowRect&) const = default;
};

// What a new window looks like. Sizes are logical unless said otherwise.
struct WindowSpec {
  std::string label;
  std::string url;  // path of the page on the app's own origin, e.g. "index.html"
  std::string title;
  std::optional<LogicalSize> inner_size;
  std::optional<LogicalSize> min_inner_size;
  std::optional<PhysicalPoint> position;      // physical
  std::optional<PhysicalSize> physical_size;  // physical; wins over inner_size
  bool transparent = false;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focused = true;
  bool visible = true;
  bool resizable = true;
  bool shadow = true;
};

enum class WindowEventKind { CloseRequested, Focused, Destroyed, Moved, Resized };

struct WindowEvent {
  WindowEventKind kind;
  bool focused = false;  // for Focused: the new focus state
  // For CloseRequested: call to keep the window open (`prevent_close`).
  std::function<void()> prevent_close;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;

  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status set_focus() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_always_on_top(bool on) = 0;
  // Click-through: the window lets every pointer event through to what lies below.
  virtual Status set_ignore_cursor_events(bool ignore) = 0;
  // Whether the window may take focus when shown or clicked.
  virtual Status set_focusable(bool focusable) = 0;
  virtual Status set_position(PhysicalPoint at) = 0;
  virtual Status set_size(PhysicalSize size) = 0;
  virtual Status close() = 0;
  // The part of the window that is drawn at all (its bounding shape): only these rectangles, or,
  // with none, the whole window. Outside it the screen shows what lies below, with or without a
  // compositing manager. An empty list draws nothing.
  virtual Status set_drawn_area(std::optional<std::vector<WindowRect>> area) = 0;

  // `window_native_handle`; an error while the window has no native window yet.
  virtual Result<NativeWindow> native_handle() = 0;

  // `on_window_event`: the handler runs on the main thread.
  virtual void on_window_event(std::function<void(WindowEvent&)> handler) = 0;
};

}  // namespace tarn::platform
