/*
 * Works out which part of the HUD window is drawn and asks the window for it. The page reports
 * rectangles, which are checked, rounded outward and stored; compositing, interactivity and window
 * size arrive through entry points of their own. These entry points lock the shared state, change
 * one input and call the same step, which computes the wanted area anew and sends it when it
 * differs from the last one accepted. An absent area means the window is drawn whole, an empty
 * list that nothing of it is.
 */
#include "tarn/shell/hud_shape.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <mutex>

#include "tarn/platform/log.hpp"
#include "tarn/shell/hud.hpp"

namespace tarn::shell {

namespace {

using platform::WindowRect;

// The order gives the slots of `v` in read_drawn_area their meaning: 0 and 1 are the corner, 2 and
// 3 the size.
constexpr std::array<const char*, 4> kRectMembers = {"x", "y", "width", "height"};

// Edges may coincide, so equal rectangles contain each other. The sums are made in 64 bits because
// x plus an unsigned 32-bit width can pass the 32-bit range.
bool contains(const WindowRect& outer, const WindowRect& inner) {
  return inner.x >= outer.x && inner.y >= outer.y &&
         static_cast<std::int64_t>(inner.x) + inner.width <= static_cast<std::int64_t>(outer.x) + outer.width &&
         static_cast<std::int64_t>(inner.y) + inner.height <= static_cast<std::int64_t>(outer.y) + outer.height;
}

// One per app, kept in its app state. The mutex stays held through the request to the window, so
// requests go out in the order of the changes.
struct HudShapeState {
  std::mutex mutex;
  bool compositing = true;
  bool interactive = false;
  // Stored as reported, before clipping, so that a later change of window size can clip the same
  // report again.
  std::vector<WindowRect> passive;  // nothing until the page has said what it draws
  std::optional<platform::LogicalSize> window;
  std::optional<std::vector<WindowRect>> applied;  // the window starts whole
};

// Creates the state at first use. The static mutex makes the look-up and the registration one
// step; without it two threads could both find nothing and register a state each.
HudShapeState& shape_state(platform::App& app) {
  static std::mutex registration;
  std::lock_guard lock(registration);
  if (!app.has_app_state<HudShapeState>()) app.manage_app_state(std::make_shared<HudShapeState>());
  return app.app_state<HudShapeState>();
}

// Asks the HUD window for the area it should draw now, if that differs from what it was last given.
// A refused request is tried again at the next change.
void apply(platform::App& app, HudShapeState& state) {
  // The caller holds state.mutex. The area is derived from all inputs, so it does not matter which
  // of them changed.
  auto wanted = hud_drawn_area(state.compositing, state.interactive, clip_drawn_area(state.passive, state.window));
  if (wanted == state.applied) return;
  auto window = app.get_window(kHudLabel);
  // `applied` stays as it was, so a change made before the window exists is still sent by a later
  // call.
  if (!window) return;
  if (auto shaped = window->set_drawn_area(wanted); !shaped) {
    log_stderr("[hud] could not shape the overlay: " + shaped.error());
    return;
  }
  state.applied = std::move(wanted);
}

}  // namespace

// All or nothing: the first bad entry fails the whole report. An empty list is valid.
Result<std::vector<WindowRect>> read_drawn_area(const Json& payload) {
  if (!payload.is_object()) return fail("the drawn area must be an object with a list `rects`");
  auto list = payload.find("rects");
  if (list == payload.end() || !list->is_array()) return fail("the drawn area must be an object with a list `rects`");
  if (list->size() > kMaxDrawnRects)
    return fail("the drawn area has " + std::to_string(list->size()) + " rectangles, more than " +
                std::to_string(kMaxDrawnRects));
  std::vector<WindowRect> rects;
  rects.reserve(list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Json& entry = (*list)[i];
    const std::string where = "rectangle " + std::to_string(i) + " of the drawn area";
    if (!entry.is_object()) return fail(where + " is not an object");
    std::array<double, 4> v{};
    for (std::size_t m = 0; m < kRectMembers.size(); ++m) {
      auto member = entry.find(kRectMembers[m]);
      if (member == entry.end() || !member->is_number())
        return fail(where + " has no number `" + kRectMembers[m] + "`");
      v[m] = member->get<double>();
      // Checked ahead of the integer casts below, since converting a NaN or a double beyond the
      // target type's range is undefined.
      if (!std::isfinite(v[m]) || std::fabs(v[m]) > kMaxDrawnCoordinate)
        return fail(where + " has `" + kRectMembers[m] + "` out of range");
    }
    if (v[2] < 0 || v[3] < 0) return fail(where + " has a negative size");
    // Rounded outward so that partly covered units stay drawn: x 10.4 with width 5.2 spans 10.4 to
    // 15.6 and becomes x 10, width 6.
    const double left = std::floor(v[0]);
    const double top = std::floor(v[1]);
    const double right = std::ceil(v[0] + v[2]);
    const double bottom = std::ceil(v[1] + v[3]);
    rects.push_back(WindowRect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                               static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)});
  }
  return rects;
}

std::vector<WindowRect> clip_drawn_area(const std::vector<WindowRect>& rects, std::optional<platform::LogicalSize> window) {
  // Rounded down to whole units: a window 1092.8 wide clips at 1092. Until a size is known, only
  // the 32-bit limit applies.
  const std::int64_t max_x = window ? static_cast<std::int64_t>(std::floor(window->width)) : INT32_MAX;
  const std::int64_t max_y = window ? static_cast<std::int64_t>(std::floor(window->height)) : INT32_MAX;
  std::vector<WindowRect> clipped;
  for (const WindowRect& r : rects) {
    // Cutting at zero moves the corner but not the far edge: x -20 with width 100 becomes x 0,
    // width 80.
    const std::int64_t left = std::max<std::int64_t>(r.x, 0);
    const std::int64_t top = std::max<std::int64_t>(r.y, 0);
    const std::int64_t right = std::min<std::int64_t>(static_cast<std::int64_t>(r.x) + r.width, max_x);
    const std::int64_t bottom = std::min<std::int64_t>(static_cast<std::int64_t>(r.y) + r.height, max_y);
    // Drops rectangles that are empty or wholly outside, which also keeps the differences cast to
    // unsigned below positive.
    if (right <= left || bottom <= top) continue;
    clipped.push_back(WindowRect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                                 static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)});
  }
  std::vector<WindowRect> kept;
  // Compares all pairs. With equal rectangles at 0 and 1, index 0 stays because 1 < 0 is false,
  // and index 1 goes because 0 < 1.
  for (std::size_t i = 0; i < clipped.size(); ++i) {
    bool inside = false;
    for (std::size_t j = 0; j < clipped.size() && !inside; ++j) {
      if (i == j || !contains(clipped[j], clipped[i])) continue;
      // Of two equal rectangles the first stays.
      inside = !(clipped[j] == clipped[i]) || j < i;
    }
    if (!inside) kept.push_back(clipped[i]);
  }
  return kept;
}

std::optional<std::vector<WindowRect>> hud_drawn_area(bool compositing, bool interactive,
                                                      const std::vector<WindowRect>& passive) {
  // The rectangles count only without compositing and while the HUD is passive. An empty `passive`
  // is then returned as an empty list, not as nullopt.
  if (compositing || interactive) return std::nullopt;
  return passive;
}

void listen_for_hud_drawn_area(platform::App& app) {
  // Held weakly so that the registered handler does not keep the app alive.
  std::weak_ptr<platform::App> weak = app.clone_app_handle();
  app.on_page_event(kHudDrawnAreaEvent, [weak](std::string_view label, const Json& payload) -> Status {
    auto strong = weak.lock();
    if (!strong) return ok();
    return hud_drawn_area_reported(*strong, label, payload);
  });
}

Status hud_drawn_area_reported(platform::App& app, std::string_view window_label, const Json& payload) {
  if (window_label != kHudLabel) return fail("only the HUD window reports its drawn area");
  // Read before the lock is taken; a rejected report leaves the earlier rectangles in force.
  auto rects = read_drawn_area(payload);
  if (!rects) return fail(rects.error());
  auto& state = shape_state(app);
  std::lock_guard lock(state.mutex);
  state.passive = std::move(*rects);
  apply(app, state);
  return ok();
}

void hud_compositing_changed(platform::App& app, bool running) {
  auto& state = shape_state(app);
  std::lock_guard lock(state.mutex);
  state.compositing = running;
  apply(app, state);
}

// hud.cpp calls this before an opening window takes input, and on closing after it has been made
// click-through and non-focusable.
void hud_shape_interactive(platform::App& app, bool interactive) {
  auto& state = shape_state(app);
  std::lock_guard lock(state.mutex);
  state.interactive = interactive;
  apply(app, state);
}

// The size is in logical units, the ones the reported rectangles are clipped in; hud.cpp divides
// the monitor's size by its scale first.
void hud_shape_window_size(platform::App& app, platform::LogicalSize size) {
  auto& state = shape_state(app);
  std::lock_guard lock(state.mutex);
  state.window = size;
  apply(app, state);
}

}  // namespace tarn::shell
