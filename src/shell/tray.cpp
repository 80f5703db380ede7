#include "tarn/shell/tray.hpp"

#include <memory>

#include "tarn/context/context.hpp"
#include "tarn/shell/hud.hpp"

namespace tarn::shell {

platform::TraySpec tray_spec(platform::App& app, const platform::TrayImage& icon) {
  platform::TraySpec spec;
  spec.id = kTrayId;
  spec.icon = icon;
  spec.tooltip = std::string(context::kProductName);
  spec.menu = {
      {"hud", "Toggle HUD", false},     {"", "", true},           {"mute", "Toggle mute", false},
      {"deafen", "Toggle deafen", false}, {"", "", true},         {"quit", "Quit", false},
  };
  spec.menu_on_left_click = false;
  std::weak_ptr<platform::App> weak = app.clone_app_handle();
  spec.on_menu_event = [weak](const std::string& id) {
    if (auto handle = weak.lock()) on_tray_menu_event(*handle, id);
  };
  spec.on_left_button_up = [weak] {
    if (auto handle = weak.lock()) on_tray_left_button_up(*handle);
  };
  return spec;
}

Status setup_tray(platform::App& app, const platform::TrayImage& icon) { return app.build_tray(tray_spec(app, icon)); }

Status setup_tray(platform::App& app) {
  platform::TrayImage icon;
  if (app.has_app_state<context::AppContext>()) icon = app.app_state<context::AppContext>().default_window_icon;
  return setup_tray(app, icon);
}

void on_tray_menu_event(platform::App& app, std::string_view id) {
  if (id == "hud") {
    toggle_hud(app);
  } else if (id == "mute") {
    app.emit_event("voice-action", Json{{"action", "toggleMic"}, {"pressed", true}});
  } else if (id == "deafen") {
    app.emit_event("voice-action", Json{{"action", "toggleDeafen"}, {"pressed", true}});
  } else if (id == "quit") {
    app.exit_app(0);
  }
}

void on_tray_left_button_up(platform::App& app) { toggle_hud(app); }

}  // namespace tarn::shell
