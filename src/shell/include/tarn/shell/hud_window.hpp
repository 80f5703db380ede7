// The HUD overlay window: built once at start-up, covering the monitor under the cursor,
// transparent, undecorated, on top, without a taskbar entry, passive and unfocused at first.
#pragma once

#include <memory>

#include "tarn/platform/app.hpp"
#include "tarn/platform/result.hpp"
#include "tarn/platform/window.hpp"

namespace tarn::shell {

inline constexpr const char* kHudTitle = "Tarn HUD";
inline constexpr const char* kPageUrl = "index.html";
inline constexpr platform::LogicalSize kHudInitialSize{1280, 720};  // HUD_INITIAL_SIZE

// The options the HUD window is built with.
platform::WindowSpec hud_window_spec();

// Builds and shows the window "hud" (main thread). A build error is returned unchanged; the
// requests after the build are best effort.
Result<std::shared_ptr<platform::Window>> build_hud_window(platform::App& app);

// The HUD window's event handler: a close request is refused and turns the HUD passive (focus
// given back); losing the focus it gained turns it passive (focus left where it went).
void on_hud_window_event(platform::App& app, platform::WindowEvent& event);

}  // namespace tarn::shell
