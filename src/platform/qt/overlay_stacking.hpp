// Which window an always-on-top overlay has to be kept above on X11.
//
// Window managers put the focused full-screen window in a layer of its own above "always on top"
// windows (openbox, metacity; xfwm4 does not), so a plain always-on-top overlay disappears under a
// full-screen game. They also keep a window's transients (its dialogs) above it, in its layer: the
// overlay is therefore declared a transient of the full-screen window in front (WM_TRANSIENT_FOR)
// once that window is stacked above it, for as long as it stays in front, and of nothing otherwise.
// The game itself is never touched: it keeps its state, its layer and its place, and the overlay's
// own activation (while it takes input) does not push the game out of its layer, because the focus
// stays within the game's transient tree.
//
// This part only decides; the X11 keeper observes the server and carries the decision out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "tarn/platform/window.hpp"

namespace tarn::platform::qt {

struct ScreenRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// Whether `outer` covers all of `inner` (an empty `inner` is covered by nothing).
bool rect_covers(const ScreenRect& outer, const ScreenRect& inner);

// What the keeper sees of the window in front.
struct ForegroundView {
  std::optional<NativeWindow> window;  // none: nothing is in front (the desktop, or no window manager)
  bool fullscreen_state = false;       // _NET_WM_STATE_FULLSCREEN is set on it
  std::optional<ScreenRect> rect;      // its rectangle on the screen, when known
  bool above_overlay = false;          // it is stacked above the overlay now
};

// The window the overlay should be a transient of next, given the one it is a transient of now
// (`current`, and whether that window is still on screen: not minimised, not gone).
// - the overlay itself in front (it takes input), or nothing in front (window managers name no
//   window for a moment while the focus moves): unchanged while `current` is on screen, so the
//   game below keeps its layer; none once it is minimised or gone;
// - a full-screen window in front (by its state, or by covering the overlay's whole rectangle, as
//   window managers also treat undecorated windows that fill a monitor): that window, once it is
//   stacked above the overlay (window managers that keep "always on top" above full-screen windows
//   need no more) and for as long as it stays in front;
// - anything else: none.
std::optional<NativeWindow> overlay_anchor(std::optional<NativeWindow> current, bool current_shown, NativeWindow overlay,
                                           const std::optional<ScreenRect>& overlay_rect, const ForegroundView& front);

// How often the keeper asks the window manager for the overlay's place above its anchor: at most
// once an interval, so that a game that keeps raising itself meets a few requests a second rather
// than a busy loop. A request held back is made when the interval is over.
class RestackPacer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  explicit RestackPacer(std::chrono::milliseconds interval) : interval_(interval) {}

  // A restack is wanted at `now`: true when it may be asked for now; otherwise it is held back.
  bool request(TimePoint now);
  // How long the keeper may wait for events before the held-back request is due (rounded up to
  // whole milliseconds); none when nothing is held back.
  std::optional<std::chrono::milliseconds> wait(TimePoint now) const;
  // After a wait, whether it timed out or events came: true, once, when the held-back request is
  // due, at the end of the interval of the last request made, however many events came meanwhile.
  bool due(TimePoint now, bool timed_out);

 private:
  std::chrono::milliseconds interval_;
  std::optional<TimePoint> last_;
  bool held_ = false;
};

}  // namespace tarn::platform::qt
