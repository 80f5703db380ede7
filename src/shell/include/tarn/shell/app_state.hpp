// AppState: the one managed state value, shared by every thread through the application handle.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "tarn/platform/app.hpp"
#include "tarn/platform/locked.hpp"
#include "tarn/platform/shortcut.hpp"
#include "tarn/platform/window.hpp"

namespace tarn::shell {

struct HudRecord {
  bool visible = false;  // the HUD is interactive
  std::optional<platform::NativeWindow> previous_foreground;
};

// Each part has a lock of its own; no operation holds two of them at once.
struct AppState {
  Locked<HudRecord> hud_record;
  Locked<std::map<platform::Shortcut, std::string>> shortcut_actions;
  Locked<std::optional<std::uint16_t>> asset_server_port;
};

inline AppState& app_state(platform::App& app) { return app.app_state<AppState>(); }

}  // namespace tarn::shell
