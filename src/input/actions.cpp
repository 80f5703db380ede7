#include "tarn/input/actions.hpp"

#include <pthread.h>

#include <array>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <set>

#include "tarn/input/hook.hpp"
#include "tarn/platform/tasks.hpp"
#include "tarn/shell/app_state.hpp"
#include "tarn/shell/hud.hpp"

namespace tarn::input {

// ---- channel ----

bool ActionChannel::send(InputAction action) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(action));
  }
  ready_.notify_one();
  return true;
}

std::optional<InputAction> ActionChannel::recv() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return closed_ || !queue_.empty(); });
  if (closed_) return std::nullopt;
  auto action = std::move(queue_.front());
  queue_.pop_front();
  return action;
}

void ActionChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
  }
  ready_.notify_all();
}

// ---- rules ----

namespace {

enum class Effect : std::uint8_t { Nothing, ToggleHud, VoiceAction };

struct ActionRule {
  std::string_view action;
  Effect on_press;
  Effect on_release;
};

constexpr std::array kActionRules = {
    ActionRule{kToggleHud, Effect::ToggleHud, Effect::Nothing},
    ActionRule{kToggleMic, Effect::VoiceAction, Effect::Nothing},
    ActionRule{kToggleDeafen, Effect::VoiceAction, Effect::Nothing},
    ActionRule{kPushToTalk, Effect::VoiceAction, Effect::VoiceAction},
    ActionRule{kPushToMute, Effect::VoiceAction, Effect::VoiceAction},
};

// The push hotkeys whose press was applied and whose release was not yet (main thread only, but
// under a lock of its own all the same; never held with another lock).
std::mutex held_hotkeys_mutex;
std::set<std::string> held_hotkeys;

}  // namespace

void apply_action_rules(platform::App& app, std::string_view action, bool pressed) {
  for (const auto& rule : kActionRules) {
    if (rule.action != action) continue;
    switch (pressed ? rule.on_press : rule.on_release) {
      case Effect::Nothing:
        return;
      case Effect::ToggleHud:
        shell::toggle_hud(app);
        return;
      case Effect::VoiceAction: {
        Json payload = Json::object();
        payload["action"] = std::string(action);
        payload["pressed"] = pressed;
        app.emit_event("voice-action", payload);
        return;
      }
    }
  }
}

void apply_input_action(std::string_view action, bool pressed) {
  if (auto* app = APP_HANDLE.get()) apply_action_rules(*app, action, pressed);
}

void send_or_apply(platform::App& app, InputAction action) {
  if (auto* sender = ACTION_SENDER.get()) {
    sender->send(std::move(action));
    return;
  }
  apply_action_rules(app, action.action, action.pressed);
}

std::vector<std::string> take_held_hotkey_actions() {
  std::lock_guard lock(held_hotkeys_mutex);
  std::vector<std::string> out(held_hotkeys.begin(), held_hotkeys.end());
  held_hotkeys.clear();
  return out;
}

void on_global_shortcut(platform::App& app, const platform::Shortcut& shortcut, platform::ShortcutState state) {
  std::string action;
  {
    auto actions = shell::app_state(app).shortcut_actions.lock();
    auto found = actions->find(shortcut);
    if (found == actions->end()) return;
    action = found->second;
  }
  const bool pressed = state == platform::ShortcutState::Pressed;
  if (is_push_action(action)) {
    std::lock_guard lock(held_hotkeys_mutex);
    if (pressed) {
      held_hotkeys.insert(action);
    } else {
      // A release whose press was already released by a replacement of the hotkeys is not repeated.
      auto held = held_hotkeys.find(action);
      if (held == held_hotkeys.end()) return;
      held_hotkeys.erase(held);
    }
  }
  apply_action_rules(app, action, pressed);
}

// ---- threads ----

void input_actions_thread(ActionChannel& receiver) {
  while (auto action = receiver.recv()) apply_input_action(action->action, action->pressed);
}

bool set_app_handle(platform::AppHandle app) {
  if (!app) return false;
  auto keep = app;
  if (!APP_HANDLE.set(std::move(app))) return false;
  if (keep->has_app_state<shell::AppState>())
    APP_STATE.set(std::shared_ptr<shell::AppState>(keep, &shell::app_state(*keep)));
  return true;
}

namespace {

// The input threads and what they share live until the process ends; the threads are stopped and
// joined at exit, before the process-wide state they use (the binding table, the application
// handle) is destroyed. Made once and never freed, so that they outlive every other static.
struct HookThread {
  std::shared_ptr<HookBackend> backend;
  std::atomic<bool> stop{false};
  std::thread thread;
};
std::atomic<HookThread*> hook_thread{nullptr};

struct ActionThread {
  std::shared_ptr<ActionChannel> channel;
  std::atomic<bool> stopped{false};
  std::thread thread;
};
std::atomic<ActionThread*> action_thread{nullptr};

void join_unless_self(std::thread& thread) {
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}

}  // namespace

void wake_hook_thread() {
  if (auto* hook = hook_thread.load()) hook->backend->wake();
}

void stop_global_input() {
  // The hook thread first: it is what feeds the action channel.
  if (auto* hook = hook_thread.load(); hook && !hook->stop.exchange(true)) {
    hook->backend->wake();
    join_unless_self(hook->thread);
  }
  if (auto* actions = action_thread.load(); actions && !actions->stopped.exchange(true)) {
    actions->channel->close();
    join_unless_self(actions->thread);
  }
}

void start_global_input(platform::AppHandle app, std::unique_ptr<HookBackend> backend) {
  if (!set_app_handle(std::move(app))) return;
  auto channel = std::make_shared<ActionChannel>();
  ACTION_SENDER.set(channel);
  auto* actions = new ActionThread;
  actions->channel = channel;
  try {
    actions->thread = std::thread([channel] {
      platform::name_this_thread("global-input-actions");
      input_actions_thread(*channel);
    });
  } catch (const std::system_error&) {
    delete actions;  // not started: actions wait on the channel unapplied, as before
    actions = nullptr;
  }
  if (actions) action_thread.store(actions);
  // Registered before the threads can touch anything, so that it runs before every static that
  // was made earlier is destroyed.
  std::atexit(stop_global_input);
  if (!backend) return;
  auto* hook = new HookThread;
  hook->backend = std::shared_ptr<HookBackend>(std::move(backend));
  try {
    hook->thread = std::thread([hook] {
      platform::name_this_thread("global-input-hook");
      input_hook_thread(*hook->backend, hook->stop);
    });
  } catch (const std::system_error&) {
    delete hook;  // not started: silently missing
    return;
  }
  hook_thread.store(hook);
}

}  // namespace tarn::input
