#include "tarn/shell/watchdog.hpp"

#include <thread>
#include <type_traits>

#include "tarn/platform/log.hpp"
#include "tarn/platform/tasks.hpp"
#include "tarn/shell/hud.hpp"

namespace tarn::shell {

// Nothing to destroy at exit: threads that outlive exit() (a dialog's answer, the watchdog) may
// still open or close the HUD while the statics are destroyed.
static_assert(std::is_trivially_destructible_v<Locked<std::optional<Instant>>>);

Locked<std::optional<Instant>>& hud_heartbeat_value() {
  static Locked<std::optional<Instant>> HUD_HEARTBEAT;
  return HUD_HEARTBEAT;
}

void hud_heartbeat_at(Instant now) {
  auto heartbeat = hud_heartbeat_value().lock();
  if (*heartbeat) *heartbeat = now;
}

void hud_heartbeat() { hud_heartbeat_at(instant_now()); }

bool hud_watchdog_check(platform::App& app, Instant now, const HudClickThrough& click_through) {
  std::optional<Instant> last = *hud_heartbeat_value().lock();
  if (!last) return false;
  if (now - *last <= kHeartbeatTimeout) return false;
  {
    // Cleared here, not only when the main thread applies the change: a stalled main thread must
    // not make the next check decide (and write its line) again.
    auto heartbeat = hud_heartbeat_value().lock();
    if (*heartbeat != last) return false;  // a heartbeat came in meanwhile
    heartbeat->reset();
  }
  log_stderr(kWatchdogLine);
  if (click_through) {
    if (auto window = app.get_window(kHudLabel))
      if (auto handle = window->native_handle()) click_through(*handle);
  }
  update_hud_visibility(app, false, false);
  return true;
}

void hud_watchdog(platform::App& app, const std::function<Instant()>& now,
                  const std::function<bool(std::chrono::milliseconds)>& sleep, const HudClickThrough& click_through) {
  while (sleep(kWatchdogInterval)) hud_watchdog_check(app, now(), click_through);
}

bool spawn_hud_watchdog(platform::AppHandle app, HudClickThrough click_through) {
  return platform::spawn_thread(kWatchdogThreadName, [app = std::move(app), click_through = std::move(click_through)] {
    hud_watchdog(
        *app, instant_now,
        [](std::chrono::milliseconds pause) {
          std::this_thread::sleep_for(pause);
          return true;
        },
        click_through);
  });
}

}  // namespace tarn::shell
