// The application handle: what every part of the program reaches the desktop shell through.
// Cloning is copying the shared pointer; every operation may be called from any thread unless
// its comment says otherwise.
#pragma once

#include <any>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "tarn/platform/json.hpp"
#include "tarn/platform/result.hpp"
#include "tarn/platform/shortcut.hpp"
#include "tarn/platform/store.hpp"
#include "tarn/platform/tray.hpp"
#include "tarn/platform/window.hpp"

namespace tarn::platform {

struct DialogSpec {
  std::string title;
  std::string message;
  std::string ok_label;
  std::string cancel_label;
  // At most one such dialog (same title and message) is open: showing it again while one is open
  // brings the open one to the front instead, and the new answer callback is dropped.
  bool single = false;
};

class App;
using AppHandle = std::shared_ptr<App>;

class App : public std::enable_shared_from_this<App> {
 public:
  virtual ~App() = default;

  AppHandle clone_app_handle() { return shared_from_this(); }

  // Broadcast to every open window; a failed emit is dropped.
  virtual void emit_event(std::string_view event, const Json& payload) = 0;

  // The native side's ear for an event that pages emit: the handler sees each one first, on the
  // main thread, with the label of the window that emitted it. An error answers the page's emit
  // with its text and the event goes no further; otherwise it is broadcast as every event is.
  // One handler per event name; a later one replaces the earlier.
  using PageEventHandler = std::function<Status(std::string_view window_label, const Json& payload)>;
  virtual void on_page_event(std::string event, PageEventHandler handler) = 0;

  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
  // Must be called on the main thread.
  virtual Result<std::shared_ptr<Window>> build_window(const WindowSpec& spec) = 0;

  virtual std::optional<PhysicalPoint> cursor_position() = 0;
  virtual std::optional<Monitor> monitor_from_point(PhysicalPoint at) = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;

  // The window in front (`GetForegroundWindow`), bringing one to the front, and whether a handle
  // still names a window.
  virtual std::optional<NativeWindow> foreground_window() = 0;
  virtual bool set_foreground_window(NativeWindow window) = 0;
  virtual bool is_window(NativeWindow window) = 0;

  // Ends the process's event loop with this exit code.
  virtual void exit_app(int code) = 0;

  // Runs `work` on the main thread, after what is already queued there.
  virtual void run_on_main_thread(std::function<void()> work) = 0;
  // `spawn_task`: runs `work` on a worker of the task pool.
  virtual void spawn_task(std::function<void()> work) = 0;

  // Non-modal, above the other windows of the program (the HUD included); `on_answer` receives
  // true for the OK button, on a thread of its own.
  virtual void message_dialog_show(const DialogSpec& spec, std::function<void(bool)> on_answer) = 0;
  // Opens an address with the system's default application; never through a shell. Returns
  // without waiting for the opener: fails only when it cannot be started. `on_exit`, if given,
  // receives how the opener ended, once, on a thread of its own, whenever that is (the opener may
  // stay as long as the browser it started runs).
  virtual Status open_url_in_browser(std::string_view url, std::function<void(Status)> on_exit) = 0;
  Status open_url_in_browser(std::string_view url) { return open_url_in_browser(url, {}); }

  // `build_tray`; main thread.
  virtual Status build_tray(const TraySpec& spec) = 0;

  // The global hotkeys service.
  virtual GlobalShortcuts& global_shortcuts() = 0;

  // `store_open`: the JSON key-value store kept in this file of the data folder.
  virtual Result<std::shared_ptr<Store>> store_open(std::string_view file_name) = 0;

  // Per-user folders named after the application identifier.
  virtual Result<std::filesystem::path> app_data_dir() = 0;
  virtual Result<std::filesystem::path> app_cache_dir() = 0;

  // Managed state: one value per type, registered once before the loop starts.
  template <class T>
  void manage_app_state(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    states_[std::type_index(typeid(T))] = std::move(value);
  }

  template <class T>
  T& app_state() {
    std::lock_guard lock(state_mutex_);
    return *std::any_cast<std::shared_ptr<T>&>(states_.at(std::type_index(typeid(T))));
  }

  template <class T>
  bool has_app_state() {
    std::lock_guard lock(state_mutex_);
    return states_.contains(std::type_index(typeid(T)));
  }

 private:
  std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::any> states_;
};

}  // namespace tarn::platform
