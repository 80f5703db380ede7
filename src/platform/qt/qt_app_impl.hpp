// QtApp: the platform::App over Qt Widgets and Qt WebEngine.
#pragma once

#include <QObject>
#include <QPointer>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "tarn/platform/qt/qt_app.hpp"
#include "qt_services.hpp"
#include "tarn/platform/tasks.hpp"

class QApplication;
class QWebEngineProfile;

namespace tarn::platform::qt {

class QtWindow;

class QtApp final : public App {
 public:
  QtApp(const AppBuilder& builder, const context::AppContext& context, QWebEngineProfile* profile);
  ~QtApp() override;

  void emit_event(std::string_view event, const Json& payload) override;
  void on_page_event(std::string event, PageEventHandler handler) override;
  std::shared_ptr<Window> get_window(std::string_view label) override;
  Result<std::shared_ptr<Window>> build_window(const WindowSpec& spec) override;
  std::optional<PhysicalPoint> cursor_position() override;
  std::optional<Monitor> monitor_from_point(PhysicalPoint at) override;
  std::optional<Monitor> primary_monitor() override;
  std::optional<NativeWindow> foreground_window() override;
  bool set_foreground_window(NativeWindow window) override;
  bool is_window(NativeWindow window) override;
  void exit_app(int code) override;
  void run_on_main_thread(std::function<void()> work) override;
  void spawn_task(std::function<void()> work) override;
  void message_dialog_show(const DialogSpec& spec, std::function<void(bool)> on_answer) override;
  using App::open_url_in_browser;
  Status open_url_in_browser(std::string_view url, std::function<void(Status)> on_exit) override;
  Status build_tray(const TraySpec& spec) override;
  GlobalShortcuts& global_shortcuts() override;
  Result<std::shared_ptr<Store>> store_open(std::string_view file_name) override;
  Result<std::filesystem::path> app_data_dir() override;
  Result<std::filesystem::path> app_cache_dir() override;

  // The bridge's side.
  bool handle_command(CommandCall& call);
  // Offers an event that the page of `window_label` emitted to the native handler of its name.
  Status hear_page_event(std::string_view window_label, std::string_view event, const Json& payload);
  // Opens an address from the page: only within the opener's scope.
  Status open_url_checked(std::string_view url);
  const context::AppContext& context() const { return context_; }
  QWebEngineProfile* profile() const { return profile_; }
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  void forget_window(const std::string& label);
  void set_global_shortcuts(std::unique_ptr<GlobalShortcuts> shortcuts);
  // Once the event loop has ended: the web views and the profile are taken down in order, so the
  // web engine writes what the pages left pending in their storage. No window is built after it.
  void shut_down_web_engine();

 private:
  const context::AppContext& context_;
  QWebEngineProfile* profile_;
  std::function<bool(CommandCall&)> invoke_handler_;
  std::mutex page_events_mutex_;
  std::map<std::string, PageEventHandler, std::less<>> page_event_handlers_;
  std::thread::id main_thread_;
  std::unique_ptr<TaskPool> tasks_;
  std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<QtWindow>, std::less<>> windows_;
  std::mutex stores_mutex_;
  std::map<std::string, std::shared_ptr<Store>, std::less<>> stores_;
  std::unique_ptr<GlobalShortcuts> shortcuts_;
  // The services start-up registered.
  bool opener_ = false;
  bool dialogs_ = false;
  bool store_ = false;
  QObject* main_context_;  // lives on the main thread; work posted to it runs there
  bool ending_ = false;    // main thread only: the web engine is being shut down
};

}  // namespace tarn::platform::qt
