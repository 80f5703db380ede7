// Input actions: what a fired binding does (a HUD toggle or a "voice-action" event), the action
// channel from the hooks, and the start of global input.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tarn/platform/app.hpp"
#include "tarn/platform/shortcut.hpp"

namespace tarn::shell {
struct AppState;
}

namespace tarn::input {

class HookBackend;

struct InputAction {
  std::string action;
  bool pressed = false;
  bool operator==(const InputAction&) const = default;
};

// Unbounded, ordered, one receiver; sending never blocks.
class ActionChannel {
 public:
  bool send(InputAction action);
  // Waits for the next action; none once the channel is closed (what still waits is dropped).
  std::optional<InputAction> recv();
  // Ends the channel: `recv` answers none from now on, and `send` drops what it is given.
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<InputAction> queue_;
  bool closed_ = false;
};

// A value set at most once and then read from any thread without a lock.
template <class T>
class SetOnce {
 public:
  // False (and `value` dropped) when already set.
  bool set(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    if (keep_) return false;
    keep_ = std::move(value);
    ptr_.store(keep_.get(), std::memory_order_release);
    return true;
  }
  T* get() const { return ptr_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::shared_ptr<T> keep_;
  std::atomic<T*> ptr_{nullptr};
};

// APP_HANDLE and ACTION_SENDER: set by start_global_input before either input thread exists.
inline SetOnce<platform::App> APP_HANDLE;
inline SetOnce<ActionChannel> ACTION_SENDER;
// The AppState of APP_HANDLE, found once when the handle is set, so that the hook path reaches
// `hud_record` without the application's own state lookup (which waits on a lock of its own).
inline SetOnce<shell::AppState> APP_STATE;

// Sets APP_HANDLE, and APP_STATE when the application manages one; false (nothing changed) when
// APP_HANDLE was already set.
bool set_app_handle(platform::AppHandle app);

// Starts global input once: the channel, "global-input-actions" and "global-input-hook" (the
// latter over `backend`; without one, no hook thread runs). A second call does nothing. Both
// threads are stopped at exit (see stop_global_input).
void start_global_input(platform::AppHandle app, std::unique_ptr<HookBackend> backend);

// Stops "global-input-hook", then "global-input-actions" (actions still queued are dropped), and
// waits for each to end; nothing for a thread that does not run. Called at exit (a return from
// main, or `exit` from a library), before the state the threads use is destroyed; after it, no
// input is matched or measured and no action reaches the application handle.
void stop_global_input();

// Wakes "global-input-hook" so that it picks up a change of the bindings at once.
void wake_hook_thread();

void input_actions_thread(ActionChannel& receiver);

// The action rules with the handle in APP_HANDLE.
void apply_input_action(std::string_view action, bool pressed);
// The action rules: "toggleHud" toggles the HUD on press; the voice actions emit "voice-action".
void apply_action_rules(platform::App& app, std::string_view action, bool pressed);

// Handler of the global hotkeys service (main thread).
void on_global_shortcut(platform::App& app, const platform::Shortcut& shortcut, platform::ShortcutState state);

// Sends on ACTION_SENDER when it is set, else applies the rules at once with `app`.
void send_or_apply(platform::App& app, InputAction action);

// The push-to-talk and push-to-mute hotkeys whose press was applied and whose release was not.
// apply_keybinds releases them when it replaces the hotkeys.
std::vector<std::string> take_held_hotkey_actions();

}  // namespace tarn::input
