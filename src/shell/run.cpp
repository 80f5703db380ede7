/*
 * Assembles the application and brings its parts up. run() registers services, shared state and
 * the command handler on a builder, creates the application context on a separate thread, then
 * enters the event loop, which calls setup_app on the main thread. Setup treats failures by
 * weight: a tray error is returned, a missing HUD window or cache directory is only logged, and a
 * map server that cannot start ends the process.
 */
#include "tarn/shell/run.hpp"

#include <pthread.h>

#include <memory>
#include <optional>

#include "tarn/account/token.hpp"
#include "tarn/context/context.hpp"
#include "tarn/platform/curl_http.hpp"
#include "tarn/platform/log.hpp"
#include "tarn/platform/qt/qt_app.hpp"
#include "tarn/platform/x11/click_through.hpp"
#include "tarn/platform/x11/compositing_watch.hpp"
#include "tarn/platform/x11/x11.hpp"
#include "tarn/shell/app_state.hpp"
#include "tarn/input/actions.hpp"
#include "tarn/input/hook.hpp"
#include "tarn/input/keybinds.hpp"
#include "tarn/minimap/server.hpp"
#include "tarn/minimap/sync.hpp"
#include "tarn/shell/debug_window.hpp"
#include "tarn/shell/dispatcher.hpp"
#include "tarn/shell/hud_shape.hpp"
#include "tarn/shell/hud_window.hpp"
#include "tarn/shell/settings.hpp"
#include "tarn/shell/single_instance.hpp"
#include "tarn/shell/tray.hpp"
#include "tarn/shell/watchdog.hpp"

namespace tarn::shell {

namespace {

// The fatal text in create_context spells this size out as 8MiB, so change both together.
constexpr std::size_t CONTEXT_STACK_SIZE = 8 * 1024 * 1024;

// Lives on the stack of create_context, which reads it only after pthread_join; that order
// replaces a lock.
struct ContextCreation {
  std::optional<context::AppContext> context;
  bool failed = false;
};

void* run_context_creation(void* raw) {
  auto* creation = static_cast<ContextCreation*>(raw);
  (void)pthread_setname_np(pthread_self(), "app-context");
  // An exception leaving a thread's start routine would terminate the process, so it becomes a
  // flag that the joining thread reports.
  try {
    creation->context = context::build_generated_context();
  } catch (...) {
    creation->failed = true;
  }
  return nullptr;
}

// Builds the application context on a thread with a large stack and waits for it.
context::AppContext create_context() {
  ContextCreation creation;
  pthread_attr_t attr;
  pthread_t thread;
  bool started = pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, CONTEXT_STACK_SIZE) == 0 &&
                 pthread_create(&thread, &attr, run_context_creation, &creation) == 0;
  pthread_attr_destroy(&attr);
  if (!started) fatal_exit("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (creation.failed || !creation.context) fatal_exit("failed to create the generated application context");
  return std::move(*creation.context);
}

// The HUD's drawn area follows the page's reports and whether a compositing manager runs.
void follow_compositing_manager(const platform::AppHandle& app) {
  listen_for_hud_drawn_area(*app);
  std::weak_ptr<platform::App> weak = app;
  auto watch = platform::x11::CompositingManagerWatch::start([weak](bool running) {
    // The change is posted because the HUD's shape belongs to the main thread; the application is
    // locked again there, as it may have gone in the meantime.
    if (auto strong = weak.lock())
      strong->run_on_main_thread([weak, running] {
        if (auto again = weak.lock()) hud_compositing_changed(*again, running);
      });
  });
  if (!watch) {
    // Without a watch the HUD keeps its initial assumption that a compositing manager runs, so the
    // window stays whole.
    log_stderr("[hud] cannot tell whether a compositing manager runs: " + watch.error());
    return;
  }
  // Follows for the life of the process.
  static std::unique_ptr<platform::x11::CompositingManagerWatch> kept;
  // A local watch would be destroyed on return.
  kept = std::move(*watch);
}

}  // namespace

int run() {
  // Before anything that may use OpenSSL: a library's exit() then leaves TLS state in place.
  platform::curl_global_setup();
  platform::qt::AppBuilder builder;
  builder.single_instance(on_second_instance)
      .opener()
      .dialogs()
      .store()
      .window_state({"hud"})
      .global_shortcuts([] { return platform::x11::make_global_shortcuts(); }, input::on_global_shortcut)
      .manage(std::make_shared<AppState>())
      .invoke_handler(dispatch_command)
      .task_workers(task_workers_needed())
      .setup(setup_app);
  // Set before the loop starts, so the first set_keybinds call already finds it.
  set_apply_keybinds_hook(input::apply_keybinds);
  // The managed copy made below lets setup_tray find the default icon, while this one outlives
  // run().
  const context::AppContext context = create_context();
  builder.manage(std::make_shared<context::AppContext>(context));
  return builder.run(context);
}

Status setup_app(platform::App& app) {
  auto handle = app.clone_app_handle();
  account::begin_session_token_read(handle);
  input::start_global_input(handle, platform::x11::make_hook_backend());
  (void)spawn_hud_watchdog(handle, [](platform::NativeWindow hud) {
    // A failure here is only logged, because the watchdog also turns the HUD passive through the
    // main thread.
    if (auto done = platform::x11::make_window_click_through(hud); !done)
      log_stderr("[hud] could not make the overlay click-through at once: " + done.error());
  });
  if (auto tray = setup_tray(app); !tray) return tray;
  input::apply_keybinds(app, load_keybinds(app));
  if (auto hud = build_hud_window(app); hud) {
    (*hud)->on_window_event([weak = std::weak_ptr<platform::App>(handle)](platform::WindowEvent& event) {
      // A weak reference keeps the window's handler from holding the application alive.
      if (auto app = weak.lock()) on_hud_window_event(*app, event);
    });
    follow_compositing_manager(handle);
  } else {
    log_stderr("[hud] could not build the HUD window: " + hud.error());
  }
  if (auto cache_dir = minimap::map_cache_dir(app); !cache_dir) {
    log_stderr("[map] no cache directory, map asset server not started: " + cache_dir.error());
  } else {
    auto port = minimap::start_map_asset_server(*cache_dir);
    if (!port) fatal_exit("[map] could not start the map asset server: " + port.error());
    log_stderr("[map] asset server listening on 127.0.0.1:" + std::to_string(*port));
    *app_state(app).asset_server_port.lock() = *port;
    // Queued after the port is stored, so the refresh can rely on finding it.
    app.spawn_task([handle] { minimap::map_startup_refresh(handle); });
  }
  // Opening must happen in a task: show_debug_window builds on the main thread and may not be
  // called from it.
  for (const auto& label : load_open_popups(app))
    app.spawn_task([handle, label] { restore_debug_popup(handle, label); });
  return ok();
}

}  // namespace tarn::shell
