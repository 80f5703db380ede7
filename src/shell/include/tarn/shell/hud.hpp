// The HUD overlay's two states: interactive (takes input and focus) and passive (click-through,
// never activated). Every change, and only a change, emits one "hud-state".
#pragma once

#include "tarn/platform/app.hpp"
#include "tarn/platform/json.hpp"

namespace tarn::shell {

inline constexpr const char* kHudLabel = "hud";
inline constexpr const char* kHudStateEvent = "hud-state";

// The one place that changes the HUD state; callable from any thread.
//
// The compare-and-store on `hud_record` happens on the calling thread. What follows from it (the
// heartbeat, the window requests, focus given back, the "hud-state" event) is applied on the main
// thread, in the order in which the compare-and-stores happened, so two callers racing on opposite
// states can never leave the window, the heartbeat and the page disagreeing with the record.
void update_hud_visibility(platform::App& app, bool visible, bool restore_focus);

// The HUD window gained or lost the focus (main thread). A loss turns the HUD passive, focus left
// where it went, but only a loss of a focus held since the HUD last became interactive: focus
// changes reach an X11 window late, and a loss from before the HUD opened again must not close it.
void on_hud_focus_changed(platform::App& app, bool focused);

// Command and shared helper: flips the state, restoring focus when it becomes passive.
void toggle_hud(platform::App& app);

// Command: {"visible": b}.
Json hud_state(platform::App& app);

// Command: update_hud_visibility(app, visible, true).
void set_hud_visible(platform::App& app, bool visible);

// Moves and resizes `window` over the monitor under the cursor, else the primary monitor; leaves
// the geometry alone when neither is known.
void fit_hud_to_monitor(platform::App& app, platform::Window& window);

}  // namespace tarn::shell
