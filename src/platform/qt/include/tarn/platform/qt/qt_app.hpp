// The Qt backend of the desktop shell: the application, its windows with their web views, the
// page bridge and the embedded-page scheme. Start-up code describes the application with an
// AppBuilder, in the order the services are registered, and hands it to run().
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tarn/context/context.hpp"
#include "tarn/platform/app.hpp"
#include "tarn/platform/commands.hpp"

namespace tarn::platform::qt {

class AppBuilder {
 public:
  // Each step registers one service; start-up calls them in its own order.
  AppBuilder& single_instance(std::function<void(AppHandle)> on_second_instance);
  AppBuilder& opener();
  AppBuilder& dialogs();
  AppBuilder& store();
  AppBuilder& window_state(std::vector<std::string> denied_labels);
  // `make_service` builds the windowing system's hotkey service once the application exists.
  AppBuilder& global_shortcuts(std::function<std::unique_ptr<GlobalShortcuts>()> make_service,
                               std::function<void(App&, const Shortcut&, ShortcutState)> handler);
  // Registers the managed state value (called once per type).
  template <class T>
  AppBuilder& manage(std::shared_ptr<T> state) {
    states_.push_back([state](App& app) { app.manage_app_state<T>(state); });
    return *this;
  }
  AppBuilder& invoke_handler(std::function<bool(CommandCall&)> handler);
  // The most tasks that run at once (`spawn_task`): the task pool's ceiling.
  AppBuilder& task_workers(std::size_t workers);
  AppBuilder& setup(std::function<Status(App&)> setup);

  // `run_app`: builds the application with the context and runs the event loop until exit.
  // Answers the process's exit code.
  int run(const context::AppContext& context);

 private:
  friend class QtApp;
  std::function<void(AppHandle)> on_second_instance_;
  bool single_instance_ = false;
  bool opener_ = false;
  bool dialogs_ = false;
  bool store_ = false;
  std::vector<std::string> window_state_denied_;
  bool window_state_ = false;
  std::function<std::unique_ptr<GlobalShortcuts>()> make_shortcuts_;
  std::function<void(App&, const Shortcut&, ShortcutState)> shortcut_handler_;
  std::vector<std::function<void(App&)>> states_;
  std::function<bool(CommandCall&)> invoke_handler_;
  std::size_t task_workers_ = 8;
  std::function<Status(App&)> setup_;
};

// The scheme and host the page is served from: "tarn://app".
inline constexpr const char* kAppScheme = "tarn";
inline constexpr const char* kAppHost = "app";

}  // namespace tarn::platform::qt
