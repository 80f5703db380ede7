/*
 * Decides from passed-in values alone, with no X11 calls and no clock of its own. The anchor
 * choice keeps no state, so the caller hands back the current anchor each time; the pacer
 * remembers the last granted request and whether one is held back.
 */
#include "overlay_stacking.hpp"

namespace tarn::platform::qt {

bool rect_covers(const ScreenRect& outer, const ScreenRect& inner) {
  if (inner.width == 0 || inner.height == 0) return false;
  // Widened to 64 bits because a signed x plus an unsigned width would be computed unsigned: -1920
  // + 1000 would give 4294966376 instead of -920.
  const auto right = [](const ScreenRect& r) { return static_cast<std::int64_t>(r.x) + r.width; };
  const auto bottom = [](const ScreenRect& r) { return static_cast<std::int64_t>(r.y) + r.height; };
  return outer.x <= inner.x && outer.y <= inner.y && right(outer) >= right(inner) && bottom(outer) >= bottom(inner);
}

std::optional<NativeWindow> overlay_anchor(std::optional<NativeWindow> current, bool current_shown, NativeWindow overlay,
                                           const std::optional<ScreenRect>& overlay_rect, const ForegroundView& front) {
  if (!front.window || *front.window == overlay) return current_shown ? current : std::nullopt;
  const bool covers = front.rect && overlay_rect && rect_covers(*front.rect, *overlay_rect);
  if (!front.fullscreen_state && !covers) return std::nullopt;
  // Once anchored, the overlay sits above the window and above_overlay turns false; the first test
  // keeps the anchor then.
  if (current == front.window || front.above_overlay) return front.window;
  return std::nullopt;
}

bool RestackPacer::request(TimePoint now) {
  if (!last_ || now - *last_ >= interval_) {
    last_ = now;
    held_ = false;
    return true;
  }
  held_ = true;
  return false;
}

// The held-back request is due at a fixed point, the end of the interval of the last one sent:
// events that come meanwhile and change nothing do not put it off.
std::optional<std::chrono::milliseconds> RestackPacer::wait(TimePoint now) const {
  if (!held_ || !last_) return std::nullopt;
  const auto left = *last_ + interval_ - now;
  if (left <= left.zero()) return std::chrono::milliseconds(0);
  // Rounded up so that 0.4 ms left waits 1 ms instead of waking early with 0.
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

bool RestackPacer::due(TimePoint now, bool) {
  if (!held_ || !last_ || now < *last_ + interval_) return false;
  held_ = false;
  return true;
}

}  // namespace tarn::platform::qt
