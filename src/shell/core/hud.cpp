#include "tarn/shell/hud.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "tarn/shell/app_state.hpp"
#include "tarn/shell/hud_shape.hpp"
#include "tarn/shell/watchdog.hpp"

namespace tarn::shell {

namespace {

// One change of state, decided by a compare-and-store and waiting to be carried out.
struct HudTransition {
  std::shared_ptr<platform::Window> window;
  bool visible = false;
  bool restore_focus = false;
  std::optional<platform::NativeWindow> give_back;  // taken out of `previous_foreground`
  bool already_focused = false;                     // opening: the HUD was the foreground window
};

// Transitions in the order of their compare-and-stores. `applying` is set while one thread carries
// them out, so a transition pushed meanwhile (even from inside a window request on the main
// thread) is applied by that same loop, after the ones before it.
struct HudTransitions {
  std::mutex mutex;
  std::deque<HudTransition> pending;
  bool applying = false;
  // Whether the window has gained focus since it last became interactive.
  bool focused_since_shown = false;
};

HudTransitions& hud_transitions(platform::App& app) {
  static std::mutex registration;
  std::lock_guard lock(registration);
  if (!app.has_app_state<HudTransitions>()) app.manage_app_state(std::make_shared<HudTransitions>());
  return app.app_state<HudTransitions>();
}

void apply_transition(platform::App& app, const HudTransition& t) {
  {
    auto heartbeat = hud_heartbeat_value().lock();
    if (t.visible)
      *heartbeat = instant_now();
    else
      heartbeat->reset();
  }

  platform::Window& window = *t.window;
  if (t.visible) {
    fit_hud_to_monitor(app, window);
    hud_shape_interactive(app, true);  // the open HUD is drawn whole
    (void)window.set_focusable(true);
    (void)window.set_ignore_cursor_events(false);
    (void)window.set_focus();
    if (auto handle = window.native_handle()) (void)app.set_foreground_window(*handle);
  } else {
    // Click-through first, then non-activating: switching the input shape may rebuild the
    // window's attributes.
    (void)window.set_ignore_cursor_events(true);
    (void)window.set_focusable(false);
    hud_shape_interactive(app, false);
    if (t.restore_focus && t.give_back && app.is_window(*t.give_back)) (void)app.set_foreground_window(*t.give_back);
  }

  app.emit_event(kHudStateEvent, Json{{"visible", t.visible}});
}

void apply_pending(platform::App& app) {
  auto& transitions = hud_transitions(app);
  {
    std::lock_guard lock(transitions.mutex);
    if (transitions.applying) return;
    transitions.applying = true;
  }
  for (;;) {
    HudTransition next;
    {
      std::lock_guard lock(transitions.mutex);
      if (transitions.pending.empty()) {
        transitions.applying = false;
        return;
      }
      next = std::move(transitions.pending.front());
      transitions.pending.pop_front();
      if (next.visible) transitions.focused_since_shown = next.already_focused;
    }
    apply_transition(app, next);
  }
}

}  // namespace

void fit_hud_to_monitor(platform::App& app, platform::Window& window) {
  std::optional<platform::Monitor> monitor;
  if (auto cursor = app.cursor_position()) monitor = app.monitor_from_point(*cursor);
  if (!monitor) monitor = app.primary_monitor();
  if (!monitor) return;
  (void)window.set_position(platform::PhysicalPoint{static_cast<double>(monitor->x), static_cast<double>(monitor->y)});
  (void)window.set_size(platform::PhysicalSize{monitor->width, monitor->height});
  const double scale = monitor->scale_factor > 0 ? monitor->scale_factor : 1.0;
  hud_shape_window_size(app, platform::LogicalSize{monitor->width / scale, monitor->height / scale});
}

void update_hud_visibility(platform::App& app, bool visible, bool restore_focus) {
  auto window = app.get_window(kHudLabel);
  if (!window) return;
  auto& transitions = hud_transitions(app);
  {
    auto record = app_state(app).hud_record.lock();
    if (record->visible == visible) return;
    record->visible = visible;
    HudTransition t{window, visible, restore_focus, std::nullopt};
    if (visible) {
      record->previous_foreground = app.foreground_window();
      auto own = window->native_handle();
      t.already_focused = own && record->previous_foreground == *own;
    } else {
      t.give_back = record->previous_foreground;
      record->previous_foreground.reset();
    }
    // Queued while the record is still locked: the queue's order is the order of the stores.
    std::lock_guard lock(transitions.mutex);
    transitions.pending.push_back(std::move(t));
  }
  std::weak_ptr<platform::App> weak = app.clone_app_handle();
  app.run_on_main_thread([weak] {
    if (auto handle = weak.lock()) apply_pending(*handle);
  });
}

void on_hud_focus_changed(platform::App& app, bool focused) {
  auto& transitions = hud_transitions(app);
  {
    std::lock_guard lock(transitions.mutex);
    const bool counts = transitions.focused_since_shown;
    transitions.focused_since_shown = focused;
    if (focused || !counts) return;
  }
  update_hud_visibility(app, false, false);
}

void toggle_hud(platform::App& app) {
  bool visible = app_state(app).hud_record.lock()->visible;
  update_hud_visibility(app, !visible, true);
}

Json hud_state(platform::App& app) { return Json{{"visible", app_state(app).hud_record.lock()->visible}}; }

void set_hud_visible(platform::App& app, bool visible) { update_hud_visibility(app, visible, true); }

}  // namespace tarn::shell
