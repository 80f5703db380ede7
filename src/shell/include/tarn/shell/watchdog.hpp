// The HUD heartbeat and its watchdog: while the HUD is interactive the page proves it is alive
// every 2 s; when it stops for more than 10 s the overlay is forced back to click-through so the
// player is never locked out of the game.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "tarn/platform/app.hpp"
#include "tarn/platform/clock.hpp"
#include "tarn/platform/locked.hpp"

namespace tarn::shell {

inline constexpr std::chrono::milliseconds kWatchdogInterval{2000};  // WATCHDOG_INTERVAL
inline constexpr std::chrono::milliseconds kHeartbeatTimeout{10000};  // HEARTBEAT_TIMEOUT
inline constexpr const char* kWatchdogThreadName = "hud-watchdog";
inline constexpr const char* kWatchdogLine =
    "[hud] webview stopped responding - forcing the overlay back to click-through";

// HUD_HEARTBEAT: empty while the HUD is passive; while it is interactive, the instant it opened or
// of the last heartbeat since. Process-wide, present from the start.
Locked<std::optional<Instant>>& hud_heartbeat_value();

// Command (no arguments): moves the instant forward; a heartbeat while passive does nothing.
void hud_heartbeat();
void hud_heartbeat_at(Instant now);

// Makes the HUD's native window click-through at once, from the calling thread, without the main
// thread (which may be the one that stalled). Empty: the watchdog relies on the main thread alone.
using HudClickThrough = std::function<void(platform::NativeWindow)>;

// One check of the watchdog at `now`: true when it found the heartbeat older than the timeout
// (strictly). It then clears the heartbeat itself, so the decision is taken and written once even
// while the main thread is stalled, makes the HUD's window click-through through `click_through`,
// and turns the HUD passive without giving the focus back.
bool hud_watchdog_check(platform::App& app, Instant now, const HudClickThrough& click_through = {});

// The watchdog's loop: sleeps one interval, then checks, for as long as `sleep` answers true (the
// real one always does). The clock and the pause are injected so the loop can be driven in tests.
void hud_watchdog(platform::App& app, const std::function<Instant()>& now,
                  const std::function<bool(std::chrono::milliseconds)>& sleep,
                  const HudClickThrough& click_through = {});

// Starts the detached thread "hud-watchdog" over the real clock; false when it could not start.
bool spawn_hud_watchdog(platform::AppHandle app, HudClickThrough click_through = {});

}  // namespace tarn::shell
