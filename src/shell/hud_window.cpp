/*
 * Describes the overlay window, builds it and turns its events into HUD state changes, keeping it
 * hidden until it has been fitted to a monitor and asked to let clicks through.
 */
#include "tarn/shell/hud_window.hpp"

#include "tarn/shell/hud.hpp"

namespace tarn::shell {

platform::WindowSpec hud_window_spec() {
  platform::WindowSpec spec;
  spec.label = kHudLabel;
  spec.url = kPageUrl;
  spec.title = kHudTitle;
  spec.inner_size = kHudInitialSize;
  spec.transparent = true;
  spec.decorations = false;
  spec.always_on_top = true;
  spec.skip_taskbar = true;
  spec.resizable = false;
  spec.shadow = false;
  spec.focused = false;
  spec.visible = false;
  return spec;
}

Result<std::shared_ptr<platform::Window>> build_hud_window(platform::App& app) {
  auto built = app.build_window(hud_window_spec());
  if (!built) return built;
  std::shared_ptr<platform::Window> window = *built;
  // Done while the window is still invisible, so the jump from 1280x720 to the monitor's size is
  // not seen.
  fit_hud_to_monitor(app, *window);
  (void)window->set_ignore_cursor_events(true);
  (void)window->set_focusable(false);
  (void)window->show();
  return window;
}

void on_hud_window_event(platform::App& app, platform::WindowEvent& event) {
  switch (event.kind) {
    case platform::WindowEventKind::CloseRequested:
      // Refusing the close keeps the window alive for later toggles, since it is built only at
      // start-up.
      if (event.prevent_close) event.prevent_close();
      update_hud_visibility(app, false, true);
      break;
    case platform::WindowEventKind::Focused:
      on_hud_focus_changed(app, event.focused);
      break;
    default:
      break;
  }
}

}  // namespace tarn::shell
