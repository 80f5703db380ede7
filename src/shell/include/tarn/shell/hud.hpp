// The HUD overlay's two states: interactive (takes input and focus) and passive (click-through,
// never activated). Every change, and only a change, emits one "hud-state".
#pragma once

#include "tarn/platform/app.hpp"
#include "tarn/platform/json.hpp"

namespace tarn::shell {

inline constexpr const char* kHudLabel = "hud";

// The one place that changes the HUD state; callable from any thread.
void update_hud_visibility(platform::App& app, bool visible, bool restore_focus);

// Command and shared helper: flips the state, restoring focus when it becomes passive.
void toggle_hud(platform::App& app);

// Command: {"visible": b}.
Json hud_state(platform::App& app);

// Command: update_hud_visibility(app, visible, true).
void set_hud_visible(platform::App& app, bool visible);

}  // namespace tarn::shell
