// The HUD overlay's drawn area. With a compositing manager the transparent window blends over the
// game by itself. Without one the X server would paint the whole window, transparent parts black,
// over everything below; so while the HUD is passive and no compositing manager runs, the window is
// cut down (its bounding shape) to what the page draws: the pinned panels, the toasts, the minimap,
// with their shadows. The page reports those rectangles in one event as they change.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "tarn/platform/app.hpp"
#include "tarn/platform/json.hpp"
#include "tarn/platform/result.hpp"
#include "tarn/platform/window.hpp"

namespace tarn::shell {

// Page to native: {"rects": [{"x", "y", "width", "height"}, …]} in the page's pixels.
inline constexpr const char* kHudDrawnAreaEvent = "hud-drawn-area";
// The most rectangles one report may hold.
inline constexpr std::size_t kMaxDrawnRects = 64;
// The largest coordinate or size a report may use, in the page's pixels.
inline constexpr double kMaxDrawnCoordinate = 100000;

// Reads one report: every rectangle grown outwards to whole pixels. Anything else than the form
// above (too many rectangles, a member missing or not a finite number, a negative size, a value
// beyond `kMaxDrawnCoordinate`) is an error naming it.
Result<std::vector<platform::WindowRect>> read_drawn_area(const Json& payload);

// The rectangles cut to a window of `window` size (logical pixels; unknown: cut only at the top
// and left edges), without those that end up empty or lie inside an earlier one. Covers exactly
// the part of the window that the rectangles cover.
std::vector<platform::WindowRect> clip_drawn_area(const std::vector<platform::WindowRect>& rects,
                                                  std::optional<platform::LogicalSize> window);

// What the HUD window should draw: the whole window (none) while a compositing manager runs or
// while the HUD is interactive; otherwise the passive page's rectangles.
std::optional<std::vector<platform::WindowRect>> hud_drawn_area(bool compositing, bool interactive,
                                                                const std::vector<platform::WindowRect>& passive);

// The HUD window's shape follows these (main thread). Each asks the window only when the area it
// should draw changes; with no HUD window they only remember.
//
// Hears the page's reports (`kHudDrawnAreaEvent`) from now on, through `hud_drawn_area_reported`.
void listen_for_hud_drawn_area(platform::App& app);
// A report from the page of `window_label`: only the HUD's own page is heard. A report that cannot
// be read is answered with the error and leaves the last good one in place.
Status hud_drawn_area_reported(platform::App& app, std::string_view window_label, const Json& payload);
// Whether a compositing manager runs on the HUD's screen; until told, the HUD assumes one does.
void hud_compositing_changed(platform::App& app, bool running);
// The HUD became interactive or passive.
void hud_shape_interactive(platform::App& app, bool interactive);
// The HUD window's size, in logical pixels.
void hud_shape_window_size(platform::App& app, platform::LogicalSize size);

}  // namespace tarn::shell
