// The in-memory platform: an App that records what the program asks of the desktop, for tests.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tarn/platform/app.hpp"
#include "tarn/platform/tasks.hpp"

namespace tarn::platform {

class MemoryWindow final : public Window {
 public:
  explicit MemoryWindow(WindowSpec spec, NativeWindow handle) : spec_(std::move(spec)), handle_(handle) {}

  std::string label() const override { return spec_.label; }
  Status show() override { return record("show"); }
  Status hide() override { return record("hide"); }
  Status set_focus() override { return record("set_focus"); }
  Status unminimize() override { return record("unminimize"); }
  Status set_always_on_top(bool on) override { return record(on ? "always_on_top:true" : "always_on_top:false"); }
  Status set_ignore_cursor_events(bool ignore) override {
    return record(ignore ? "ignore_cursor_events:true" : "ignore_cursor_events:false");
  }
  Status set_focusable(bool focusable) override { return record(focusable ? "focusable:true" : "focusable:false"); }
  Status set_position(PhysicalPoint at) override;
  Status set_size(PhysicalSize size) override;
  Status close() override { return record("close"); }
  // Recorded as "drawn_area:whole" or "drawn_area:" followed by "x,y,w,h" per rectangle, joined by ";".
  Status set_drawn_area(std::optional<std::vector<WindowRect>> area) override;
  Result<NativeWindow> native_handle() override;
  void on_window_event(std::function<void(WindowEvent&)> handler) override;

  // Test side.
  const WindowSpec& spec() const { return spec_; }
  std::vector<std::string> requests();
  void clear_requests();
  // Delivers an event to the handlers; answers whether a handler prevented the close.
  bool fire(WindowEventKind kind, bool focused = false);
  std::atomic<bool> handle_available{true};
  // The handle answered from now on (a real window of a test's own display, say).
  void set_native_handle(NativeWindow handle) { handle_ = handle; }
  std::atomic<bool> fail_requests{false};

 private:
  Status record(std::string request);
  WindowSpec spec_;
  NativeWindow handle_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::function<void(WindowEvent&)>> handlers_;
};

class MemoryShortcuts final : public GlobalShortcuts {
 public:
  Status shortcut_register(const Shortcut& shortcut) override;
  Status shortcut_unregister_all() override;
  void set_handler(std::function<void(const Shortcut&, ShortcutState)> handler) override;

  std::set<Shortcut> registered();
  void refuse(const Shortcut& shortcut);  // later registrations of it fail, as if taken
  void fire(const Shortcut& shortcut, ShortcutState state);

 private:
  std::mutex mutex_;
  std::set<Shortcut> registered_;
  std::set<Shortcut> refused_;
  std::function<void(const Shortcut&, ShortcutState)> handler_;
};

class MemoryStore final : public Store {
 public:
  std::optional<Json> get(std::string_view key) override;
  void set(std::string_view key, Json value) override;
  Status save() override;

  std::atomic<bool> fail_save{false};
  Json saved();  // what the last successful save wrote
  int save_count();

 private:
  std::mutex mutex_;
  Json values_ = Json::object();
  Json saved_ = Json::object();
  int saves_ = 0;
};

class MemoryApp final : public App {
 public:
  static std::shared_ptr<MemoryApp> create() { return std::shared_ptr<MemoryApp>(new MemoryApp()); }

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
  GlobalShortcuts& global_shortcuts() override { return shortcuts_; }
  Result<std::shared_ptr<Store>> store_open(std::string_view file_name) override;
  Result<std::filesystem::path> app_data_dir() override;
  Result<std::filesystem::path> app_cache_dir() override;

  // --- test side ---
  struct Event {
    std::string name;
    Json payload;
  };
  std::vector<Event> events();
  std::vector<Event> events_named(std::string_view name);
  void clear_events();
  // A page of the window `label` emits an event: offered to the native handler first, as the real
  // bridge does; recorded as broadcast unless the handler answers with an error.
  Status page_emits(std::string_view label, std::string_view event, const Json& payload);

  std::shared_ptr<MemoryWindow> memory_window(std::string_view label);
  std::atomic<bool> fail_build_window{false};

  // Tasks run at once on the calling thread unless queued; queued tasks run on drain_tasks().
  // With a task pool set, they run on its workers instead, as in the real program.
  std::atomic<bool> queue_tasks{false};
  std::shared_ptr<TaskPool> task_pool;
  std::size_t drain_tasks();
  // Main-thread work runs at once unless queued; queued work runs on drain_main().
  std::atomic<bool> queue_main{false};
  std::size_t drain_main();

  // The simulated desktop: windows that exist and the one in front.
  NativeWindow add_native_window();
  void remove_native_window(NativeWindow window);
  void set_foreground(std::optional<NativeWindow> window);
  std::vector<NativeWindow> foreground_requests();

  std::optional<PhysicalPoint> cursor;
  std::vector<Monitor> monitors;

  std::optional<int> exit_code();
  // Every dialog opened, oldest first; those still open; how often a single dialog was brought
  // to the front instead of opened again.
  std::vector<DialogSpec> dialogs();
  std::size_t open_dialog_count();
  std::size_t dialog_raises();
  // Answers the oldest open dialog (on the calling thread).
  bool answer_dialog(bool ok);
  std::vector<std::string> opened_urls();
  // The simulated opener: when set, it cannot be started. Otherwise each opening stays running
  // until end_opener reports how the one at this index (in opened_urls) ended, on the calling
  // thread; false when there is no such opening or it has already ended.
  std::atomic<bool> fail_opener{false};
  bool end_opener(std::size_t index, Status how);
  std::optional<TraySpec> tray();
  std::atomic<bool> fail_tray{false};
  MemoryShortcuts& memory_shortcuts() { return shortcuts_; }
  std::shared_ptr<MemoryStore> memory_store(std::string_view file_name);
  // When set, store_open gives file-backed stores (JsonFileStore) in data_dir, as the real
  // platform does, and fails like it when there is no data_dir.
  std::atomic<bool> file_stores{false};
  // When set, store_open fails as if the data folder could not be determined.
  std::atomic<bool> fail_store_open{false};

  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> cache_dir;

 private:
  MemoryApp() = default;
  std::mutex mutex_;
  std::vector<Event> events_;
  std::map<std::string, PageEventHandler, std::less<>> page_event_handlers_;
  std::map<std::string, std::shared_ptr<MemoryWindow>, std::less<>> windows_;
  std::deque<std::function<void()>> tasks_;
  std::deque<std::function<void()>> main_;
  std::set<NativeWindow> native_windows_;
  std::optional<NativeWindow> foreground_;
  std::vector<NativeWindow> foreground_requests_;
  NativeWindow next_handle_ = 0x100;
  std::optional<int> exit_code_;
  std::deque<std::pair<DialogSpec, std::function<void(bool)>>> open_dialogs_;
  std::vector<DialogSpec> dialogs_;
  std::size_t dialog_raises_ = 0;
  std::vector<std::string> urls_;
  std::vector<std::function<void(Status)>> opener_exits_;
  std::optional<TraySpec> tray_;
  MemoryShortcuts shortcuts_;
  std::map<std::string, std::shared_ptr<MemoryStore>, std::less<>> stores_;
  std::map<std::string, std::shared_ptr<Store>, std::less<>> file_stores_;
};

}  // namespace tarn::platform
