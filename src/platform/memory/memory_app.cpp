/*
 * Plays the desktop's part in memory: what the program asks for is appended to lists or kept in
 * maps under a mutex, and a test reads copies of them. The test also acts as the user or the
 * system by firing window events and hotkeys, answering dialogs, ending openers and draining
 * queued work. Handlers, callbacks and queued work are called with no lock of these classes held,
 * because the mutexes are not recursive and such code may call straight back into the same object.
 * Plain public fields such as `cursor`, `monitors`, `data_dir` and `task_pool` are read without
 * the mutex, so set them before other threads use the app.
 */
#include "tarn/platform/memory_app.hpp"

#include <cstdio>

namespace tarn::platform {

// ---- MemoryWindow ----

Status MemoryWindow::record(std::string request) {
  std::lock_guard lock(mutex_);
  // Recorded before the failure switch is looked at, so a request that fails still shows up in
  // `requests()`.
  requests_.push_back(std::move(request));
  if (fail_requests) return fail("window request failed");
  return ok();
}

Status MemoryWindow::set_position(PhysicalPoint at) {
  char text[96];
  // %g keeps six significant digits and drops trailing zeros: (10.5, -3) gives "position:10.5,-3",
  // while 1234567 would read 1.23457e+06. Tests that compare the text must expect this form.
  std::snprintf(text, sizeof text, "position:%g,%g", at.x, at.y);
  return record(text);
}

Status MemoryWindow::set_size(PhysicalSize size) {
  return record("size:" + std::to_string(size.width) + "x" + std::to_string(size.height));
}

Status MemoryWindow::set_drawn_area(std::optional<std::vector<WindowRect>> area) {
  // No value and an empty list differ: the first is the whole window, the second draws nothing and
  // is recorded as a bare "drawn_area:".
  if (!area) return record("drawn_area:whole");
  std::string text = "drawn_area:";
  for (std::size_t i = 0; i < area->size(); ++i) {
    const WindowRect& r = (*area)[i];
    // The separator goes before each rectangle but the first: {0,0,10,20} and {5,5,1,1} give
    // "drawn_area:0,0,10,20;5,5,1,1".
    if (i) text += ";";
    text += std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + "," + std::to_string(r.height);
  }
  return record(text);
}

Result<NativeWindow> MemoryWindow::native_handle() {
  if (!handle_available) return fail("no native window");
  return handle_;
}

void MemoryWindow::on_window_event(std::function<void(WindowEvent&)> handler) {
  std::lock_guard lock(mutex_);
  // Handlers add up rather than replace one another; `fire` calls them in the order they were
  // added.
  handlers_.push_back(std::move(handler));
}

std::vector<std::string> MemoryWindow::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

void MemoryWindow::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

bool MemoryWindow::fire(WindowEventKind kind, bool focused) {
  std::vector<std::function<void(WindowEvent&)>> handlers;
  {
    std::lock_guard lock(mutex_);
    // Works on a copy, so a handler may add another one during the event; the new one is first
    // called at the next `fire`.
    handlers = handlers_;
  }
  bool prevented = false;
  // One event object is passed to all handlers in turn, and a single call of `prevent_close` is
  // enough; later handlers still run. The callback refers to a local of this call, so a handler
  // must not keep it after returning.
  WindowEvent event{kind, focused, [&prevented] { prevented = true; }};
  for (auto& handler : handlers) handler(event);
  return prevented;
}

// ---- MemoryShortcuts ----

Status MemoryShortcuts::shortcut_register(const Shortcut& shortcut) {
  std::lock_guard lock(mutex_);
  // Only shortcuts named through `refuse` fail. Registering the same one twice succeeds and leaves
  // one entry in the set.
  if (refused_.contains(shortcut)) return fail("HotKey already registered");
  registered_.insert(shortcut);
  return ok();
}

Status MemoryShortcuts::shortcut_unregister_all() {
  std::lock_guard lock(mutex_);
  // The refused set stays, so a refused shortcut still fails when registered again afterwards.
  registered_.clear();
  return ok();
}

void MemoryShortcuts::set_handler(std::function<void(const Shortcut&, ShortcutState)> handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::set<Shortcut> MemoryShortcuts::registered() {
  std::lock_guard lock(mutex_);
  return registered_;
}

void MemoryShortcuts::refuse(const Shortcut& shortcut) {
  std::lock_guard lock(mutex_);
  refused_.insert(shortcut);
}

void MemoryShortcuts::fire(const Shortcut& shortcut, ShortcutState state) {
  std::function<void(const Shortcut&, ShortcutState)> handler;
  {
    std::lock_guard lock(mutex_);
    // A hotkey that is not registered reaches no handler, just as the windowing system would not
    // report it.
    if (!registered_.contains(shortcut)) return;
    handler = handler_;
  }
  if (handler) handler(shortcut, state);
}

// ---- MemoryStore ----

std::optional<Json> MemoryStore::get(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

void MemoryStore::set(std::string_view key, Json value) {
  std::lock_guard lock(mutex_);
  values_[std::string(key)] = std::move(value);
}

Status MemoryStore::save() {
  std::lock_guard lock(mutex_);
  // A failed save leaves `saved_` and the count as they were; the values stay in memory, so a
  // later save that succeeds includes them.
  if (fail_save) return fail("Permission denied (os error 13)");
  saved_ = values_;
  ++saves_;
  return ok();
}

Json MemoryStore::saved() {
  std::lock_guard lock(mutex_);
  return saved_;
}

int MemoryStore::save_count() {
  std::lock_guard lock(mutex_);
  return saves_;
}

// ---- MemoryApp ----

void MemoryApp::emit_event(std::string_view event, const Json& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(event), payload});
}

void MemoryApp::on_page_event(std::string event, PageEventHandler handler) {
  std::lock_guard lock(mutex_);
  // One handler per event name: a second registration replaces the first, unlike window handlers.
  page_event_handlers_[std::move(event)] = std::move(handler);
}

Status MemoryApp::page_emits(std::string_view label, std::string_view event, const Json& payload) {
  PageEventHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (auto it = page_event_handlers_.find(event); it != page_event_handlers_.end()) handler = it->second;
  }
  // An error from the handler returns before `emit_event`, so the event is not recorded. An event
  // without a handler is recorded directly.
  if (handler)
    if (auto heard = handler(label, payload); !heard) return heard;
  emit_event(event, payload);
  return ok();
}

std::shared_ptr<Window> MemoryApp::get_window(std::string_view label) { return memory_window(label); }

std::shared_ptr<MemoryWindow> MemoryApp::memory_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<Window>> MemoryApp::build_window(const WindowSpec& spec) {
  if (fail_build_window) return fail("window could not be created");
  std::lock_guard lock(mutex_);
  // Entries are never taken out of `windows_`, not even by `close()`, so a label can be built only
  // once per app.
  if (windows_.contains(spec.label)) return fail("a window with label `" + spec.label + "` already exists");
  // Shares its counter with `add_native_window`, so handles never collide: the first is 0x100, the
  // next 0x101, whichever call asks.
  NativeWindow handle = next_handle_++;
  native_windows_.insert(handle);
  auto window = std::make_shared<MemoryWindow>(spec, handle);
  windows_.emplace(spec.label, window);
  return window;
}

std::optional<PhysicalPoint> MemoryApp::cursor_position() { return cursor; }

std::optional<Monitor> MemoryApp::monitor_from_point(PhysicalPoint at) {
  // The right and bottom edges are exclusive: with 1920-wide monitors at x 0 and 1920, x = 1919.5
  // is on the first and x = 1920 on the second. Where monitors overlap, the earlier in the list
  // wins.
  for (const auto& m : monitors)
    if (at.x >= m.x && at.y >= m.y && at.x < m.x + static_cast<double>(m.width) &&
        at.y < m.y + static_cast<double>(m.height))
      return m;
  return std::nullopt;
}

std::optional<Monitor> MemoryApp::primary_monitor() {
  if (monitors.empty()) return std::nullopt;
  return monitors.front();
}

std::optional<NativeWindow> MemoryApp::foreground_window() {
  std::lock_guard lock(mutex_);
  return foreground_;
}

bool MemoryApp::set_foreground_window(NativeWindow window) {
  std::lock_guard lock(mutex_);
  // Noted before the check, so `foreground_requests()` also holds requests for windows that do not
  // exist.
  foreground_requests_.push_back(window);
  if (!native_windows_.contains(window)) return false;
  foreground_ = window;
  return true;
}

bool MemoryApp::is_window(NativeWindow window) {
  std::lock_guard lock(mutex_);
  return native_windows_.contains(window);
}

void MemoryApp::exit_app(int code) {
  std::lock_guard lock(mutex_);
  // The first code wins: exit 0 followed by exit 3 reports 0. The call returns and the test goes
  // on.
  if (!exit_code_) exit_code_ = code;
}

void MemoryApp::run_on_main_thread(std::function<void()> work) {
  // Clearing `queue_main` does not run what is already queued; that waits for `drain_main()` while
  // new work runs at once.
  if (!queue_main) {
    work();
    return;
  }
  std::lock_guard lock(mutex_);
  main_.push_back(std::move(work));
}

void MemoryApp::spawn_task(std::function<void()> work) {
  // A pool takes precedence over `queue_tasks`, so `drain_tasks()` sees nothing spawned while one
  // is set.
  if (task_pool) {
    task_pool->spawn(std::move(work));
    return;
  }
  if (!queue_tasks) {
    work();
    return;
  }
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(work));
}

namespace {
std::size_t drain(std::mutex& mutex, std::deque<std::function<void()>>& queue) {
  std::size_t ran = 0;
  // Takes one item at a time and runs it unlocked, so work may queue more, which this same drain
  // also runs and counts: one task that queues a second gives 2. Work that always queues itself
  // again would keep it from returning.
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex);
      if (queue.empty()) return ran;
      work = std::move(queue.front());
      queue.pop_front();
    }
    work();
    ++ran;
  }
}
}  // namespace

std::size_t MemoryApp::drain_tasks() { return drain(mutex_, tasks_); }
std::size_t MemoryApp::drain_main() { return drain(mutex_, main_); }

void MemoryApp::message_dialog_show(const DialogSpec& spec, std::function<void(bool)> on_answer) {
  std::lock_guard lock(mutex_);
  if (spec.single) {
    for (const auto& [open, answer] : open_dialogs_) {
      // Compared with every open dialog, single or not. On a match the new `on_answer` is dropped
      // and never called; once the earlier dialog is answered, the same text opens anew.
      if (open.title == spec.title && open.message == spec.message) {
        ++dialog_raises_;
        return;
      }
    }
  }
  dialogs_.push_back(spec);
  open_dialogs_.emplace_back(spec, std::move(on_answer));
}

bool MemoryApp::answer_dialog(bool answer) {
  std::function<void(bool)> callback;
  {
    std::lock_guard lock(mutex_);
    if (open_dialogs_.empty()) return false;
    callback = std::move(open_dialogs_.front().second);
    // Taken off the queue before the callback runs, so the callback can open the same single
    // dialog again.
    open_dialogs_.pop_front();
  }
  if (callback) callback(answer);
  return true;
}

Status MemoryApp::open_url_in_browser(std::string_view url, std::function<void(Status)> on_exit) {
  if (fail_opener) return fail("the browser could not be started: xdg-open could not be run: No such file or directory");
  std::lock_guard lock(mutex_);
  // `urls_` and `opener_exits_` grow together under one lock, so an index into `opened_urls()`
  // also finds its exit callback. An opener that fails to start adds to neither.
  urls_.emplace_back(url);
  // A caller that wants no report still has an opening that ends.
  opener_exits_.push_back(on_exit ? std::move(on_exit) : [](Status) {});
  return ok();
}

bool MemoryApp::end_opener(std::size_t index, Status how) {
  std::function<void(Status)> on_exit;
  {
    std::lock_guard lock(mutex_);
    if (index >= opener_exits_.size() || !opener_exits_[index]) return false;
    on_exit = std::move(opener_exits_[index]);
    // An empty slot marks an opening as ended. It is cleared explicitly because a moved-from
    // std::function need not be empty, and kept in place so that later indices stay valid.
    opener_exits_[index] = nullptr;
  }
  on_exit(std::move(how));
  return true;
}

Status MemoryApp::build_tray(const TraySpec& spec) {
  if (fail_tray) return fail("no system tray available");
  std::lock_guard lock(mutex_);
  tray_ = spec;
  return ok();
}

Result<std::shared_ptr<Store>> MemoryApp::store_open(std::string_view file_name) {
  if (fail_store_open) return fail("no data directory");
  // Must come before the lock below, since `memory_store` takes the same mutex.
  if (!file_stores) return memory_store(file_name);
  if (!data_dir) return fail("no data directory");
  std::lock_guard lock(mutex_);
  // Each name is opened once and then shared, so all callers see the same values; changing
  // `data_dir` later does not move a store already opened.
  auto it = file_stores_.find(file_name);
  if (it == file_stores_.end())
    it = file_stores_.emplace(std::string(file_name), JsonFileStore::open(*data_dir / std::string(file_name))).first;
  return it->second;
}

std::shared_ptr<MemoryStore> MemoryApp::memory_store(std::string_view file_name) {
  std::lock_guard lock(mutex_);
  auto it = stores_.find(file_name);
  // Created on first use from either side, so a test can fill a store before the program opens it.
  if (it == stores_.end()) it = stores_.emplace(std::string(file_name), std::make_shared<MemoryStore>()).first;
  return it->second;
}

Result<std::filesystem::path> MemoryApp::app_data_dir() {
  if (!data_dir) return fail("no data directory");
  return *data_dir;
}

Result<std::filesystem::path> MemoryApp::app_cache_dir() {
  if (!cache_dir) return fail("no cache directory");
  return *cache_dir;
}

std::vector<MemoryApp::Event> MemoryApp::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<MemoryApp::Event> MemoryApp::events_named(std::string_view name) {
  std::lock_guard lock(mutex_);
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

void MemoryApp::clear_events() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

NativeWindow MemoryApp::add_native_window() {
  std::lock_guard lock(mutex_);
  NativeWindow handle = next_handle_++;
  native_windows_.insert(handle);
  return handle;
}

void MemoryApp::remove_native_window(NativeWindow window) {
  std::lock_guard lock(mutex_);
  native_windows_.erase(window);
  // Removing the window in front leaves no foreground window rather than choosing another.
  if (foreground_ == window) foreground_.reset();
}

void MemoryApp::set_foreground(std::optional<NativeWindow> window) {
  std::lock_guard lock(mutex_);
  // Sets the state directly: unlike `set_foreground_window`, it records no request and accepts a
  // handle that `is_window` denies.
  foreground_ = window;
}

std::vector<NativeWindow> MemoryApp::foreground_requests() {
  std::lock_guard lock(mutex_);
  return foreground_requests_;
}

std::optional<int> MemoryApp::exit_code() {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

std::vector<DialogSpec> MemoryApp::dialogs() {
  std::lock_guard lock(mutex_);
  return dialogs_;
}

std::size_t MemoryApp::open_dialog_count() {
  std::lock_guard lock(mutex_);
  return open_dialogs_.size();
}

std::size_t MemoryApp::dialog_raises() {
  std::lock_guard lock(mutex_);
  return dialog_raises_;
}

std::vector<std::string> MemoryApp::opened_urls() {
  std::lock_guard lock(mutex_);
  return urls_;
}

std::optional<TraySpec> MemoryApp::tray() {
  std::lock_guard lock(mutex_);
  return tray_;
}

}  // namespace tarn::platform
