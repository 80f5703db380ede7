#include "tarn/shell/hud.hpp"

#include "tarn/shell/app_state.hpp"

namespace tarn::shell {

// Placeholder until the overlay lands: keeps the record and the event contract.
void update_hud_visibility(platform::App& app, bool visible, bool /*restore_focus*/) {
  {
    auto record = app_state(app).hud_record.lock();
    if (record->visible == visible) return;
    record->visible = visible;
  }
  app.emit_event("hud-state", Json{{"visible", visible}});
}

void toggle_hud(platform::App& app) {
  bool visible = app_state(app).hud_record.lock()->visible;
  update_hud_visibility(app, !visible, true);
}

Json hud_state(platform::App& app) { return Json{{"visible", app_state(app).hud_record.lock()->visible}}; }

void set_hud_visible(platform::App& app, bool visible) { update_hud_visibility(app, visible, true); }

}  // namespace tarn::shell
