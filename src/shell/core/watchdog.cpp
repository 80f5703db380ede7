#include "tarn/shell/watchdog.hpp"

#include <thread>

#include "tarn/platform/log.hpp"
#include "tarn/platform/tasks.hpp"
#include "tarn/shell/hud.hpp"

namespace tarn::shell {

Locked<std::optional<Instant>>& hud_heartbeat_value() {
  static Locked<std::optional<Instant>> HUD_HEARTBEAT;
  return HUD_HEARTBEAT;
}

void hud_heartbeat_at(Instant now) {
  auto heartbeat = hud_heartbeat_value().lock();
  if (*heartbeat) *heartbeat = now;
}

void hud_heartbeat() { hud_heartbeat_at(instant_now()); }

bool hud_watchdog_check(platform::App& app, Instant now) {
  std::optional<Instant> last = *hud_heartbeat_value().lock();
  if (!last) return false;
  if (now - *last <= kHeartbeatTimeout) return false;
  log_stderr(kWatchdogLine);
  update_hud_visibility(app, false, false);
  return true;
}

void hud_watchdog(platform::App& app, const std::function<Instant()>& now,
                  const std::function<bool(std::chrono::milliseconds)>& sleep) {
  while (sleep(kWatchdogInterval)) hud_watchdog_check(app, now());
}

bool spawn_hud_watchdog(platform::AppHandle app) {
  return platform::spawn_thread(kWatchdogThreadName, [app = std::move(app)] {
    hud_watchdog(*app, instant_now, [](std::chrono::milliseconds pause) {
      std::this_thread::sleep_for(pause);
      return true;
    });
  });
}

}  // namespace tarn::shell
