/*
 * Opens the debug window, or shows and focuses the one that exists, and keeps the saved popup list
 * in step. A newly built window is saved as open and gets an event handler that takes the entry
 * out again once the window is destroyed.
 */
#include "tarn/shell/debug_window.hpp"

#include <future>
#include <memory>

#include "tarn/shell/hud_window.hpp"
#include "tarn/shell/settings.hpp"

namespace tarn::shell {

namespace {

// Windows are built on the main thread; the calling task waits for the outcome.
Result<std::shared_ptr<platform::Window>> build_on_main_thread(platform::App& app, platform::WindowSpec spec) {
  // Shared so that the closure can hold it too, as a std::promise cannot be copied.
  auto promise = std::make_shared<std::promise<Result<std::shared_ptr<platform::Window>>>>();
  auto outcome = promise->get_future();
  platform::AppHandle handle = app.clone_app_handle();
  app.run_on_main_thread([handle, promise, spec = std::move(spec)] { promise->set_value(handle->build_window(spec)); });
  // Blocks until the main thread has run the closure; dispatcher.cpp therefore lists
  // `open_debug_window` as a task.
  return outcome.get();
}

}  // namespace

platform::WindowSpec debug_window_spec() {
  platform::WindowSpec spec;
  spec.label = kDebugLabel;
  spec.url = kPageUrl;
  spec.title = kDebugTitle;
  spec.inner_size = kDebugWindowSize;
  spec.min_inner_size = kDebugWindowMinSize;
  spec.resizable = true;
  return spec;
}

bool focus_window(platform::App& app, std::string_view label) {
  auto window = app.get_window(label);
  if (!window) return false;
  (void)window->show();
  (void)window->set_focus();
  return true;
}

Status show_debug_window(platform::App& app) {
  // An existing window already has its handler and its saved entry, so neither is added twice.
  if (focus_window(app, kDebugLabel)) return ok();
  auto built = build_on_main_thread(app, debug_window_spec());
  if (!built) return std::unexpected(built.error());
  set_popup_open(app, kDebugLabel, true);
  std::weak_ptr<platform::App> weak = app.clone_app_handle();
  (*built)->on_window_event([weak](platform::WindowEvent& event) {
    if (auto handle = weak.lock()) on_debug_window_event(*handle, event);
  });
  return ok();
}

Status open_debug_window(platform::App& app) { return show_debug_window(app); }

void restore_debug_popup(platform::AppHandle app, const std::string& label) {
  if (!app || label != kDebugLabel) return;
  (void)show_debug_window(*app);
}

void on_debug_window_event(platform::App& app, platform::WindowEvent& event) {
  // Other events, a mere request to close among them, leave the entry saved.
  if (event.kind == platform::WindowEventKind::Destroyed) set_popup_open(app, kDebugLabel, false);
}

}  // namespace tarn::shell
