// The tray icon "main-tray" and its menu: toggle the HUD, toggle mute, toggle deafen, quit.
#pragma once

#include <string_view>

#include "tarn/platform/app.hpp"
#include "tarn/platform/result.hpp"
#include "tarn/platform/tray.hpp"

namespace tarn::shell {

inline constexpr const char* kTrayId = "main-tray";

// The tray as it is registered: items, separators, tooltip, icon and the two handlers (which hold
// the application weakly).
platform::TraySpec tray_spec(platform::App& app, const platform::TrayImage& icon);

// Builds the tray (main thread). The icon is the application context's default window icon, found
// through the managed `context::AppContext` when one is registered. Errors are returned unchanged.
Status setup_tray(platform::App& app);
Status setup_tray(platform::App& app, const platform::TrayImage& icon);

// A chosen menu item: "hud" toggles the HUD, "mute"/"deafen" send a "voice-action" press, "quit"
// exits with code 0; any other id does nothing.
void on_tray_menu_event(platform::App& app, std::string_view id);

// The left button released over the icon: toggles the HUD.
void on_tray_left_button_up(platform::App& app);

}  // namespace tarn::shell
