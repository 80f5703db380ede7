// A scripted hook backend: the test sets what the desktop looks like and queues raw events.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "tarn/input/hook.hpp"

namespace tarn::input::testing {

class FakeBackend final : public HookBackend {
 public:
  bool start() override {
    if (on_start) on_start();
    return start_ok;
  }
  bool install_keyboard_hook() override {
    std::lock_guard lock(mutex);
    ++keyboard_installs;
    keyboard_on = keyboard_ok;
    return keyboard_ok;
  }
  void remove_keyboard_hook() override {
    std::lock_guard lock(mutex);
    keyboard_on = false;
  }
  void set_swallow_inputs(std::span<const HookInput> inputs) override {
    std::lock_guard lock(mutex);
    swallow_inputs.assign(inputs.begin(), inputs.end());
  }
  // Delivers what is queued; then, with a deadline, waits for it (or a wake); without one, waits
  // for events or a wake and returns after delivering them.
  void pump_until(std::optional<Instant> deadline, HookSink& sink) override {
    std::unique_lock lock(mutex);
    ++pumps;
    if (!deadline) ++idle_pumps;
    for (;;) {
      bool delivered = false;
      while (!queue.empty()) {
        auto event = queue.front();
        queue.pop_front();
        lock.unlock();
        const bool swallow = sink.on_hook_event(event);
        lock.lock();
        results.push_back(swallow);
        delivered = true;
      }
      if (woken) {
        woken = false;
        return;
      }
      if (delivered && !deadline) return;
      if (deadline) {
        if (changed.wait_until(lock, *deadline) == std::cv_status::timeout && queue.empty()) return;
      } else {
        asleep = true;
        changed.wait(lock);
        asleep = false;
      }
    }
  }
  void wake() override {
    std::lock_guard lock(mutex);
    woken = true;
    changed.notify_all();
  }
  std::optional<platform::NativeWindow> foreground_window() override { return foreground; }
  std::vector<std::string> window_program_names(platform::NativeWindow window) override {
    ++image_queries;
    if (window == game_window) return game_names;
    if (window == other_window) return {"/usr/bin/xterm", "xterm", "xterm", "XTerm"};
    return {};
  }
  std::optional<bool> cursor_showing() override { return showing; }

  // Back to the game in front with its cursor hidden.
  void reset_desktop() {
    foreground = game_window;
    showing = false;
  }

  // Test side (events are delivered on the hook thread when one runs).
  void push(HookEvent event) {
    std::lock_guard lock(mutex);
    queue.push_back(event);
    changed.notify_all();
  }
  // Several moves queued at once, so that the hook thread takes them in one cycle.
  void moves(std::initializer_list<std::array<double, 2>> steps) {
    std::lock_guard lock(mutex);
    for (const auto& [dx, dy] : steps) queue.push_back(HookEvent{.kind = HookEvent::Kind::Motion, .dx = dx, .dy = dy});
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool woken = false;
  int pumps = 0;       // calls of pump_until
  int idle_pumps = 0;  // of which without a deadline
  bool asleep = false;  // waiting without a deadline for events or a wake
  std::deque<HookEvent> queue;
  std::vector<bool> results;
  std::vector<HookInput> swallow_inputs;
  bool start_ok = true;
  std::function<void()> on_start;
  bool keyboard_ok = true;
  bool keyboard_on = false;
  int keyboard_installs = 0;
  int image_queries = 0;

  // The simulated desktop (read on the hook thread; set before events are queued).
  static constexpr platform::NativeWindow game_window = 0x500;
  static constexpr platform::NativeWindow other_window = 0x600;
  std::vector<std::string> game_names = {"/opt/wine/bin/wine64-preloader",
                                         "Z:\\Games\\TheIsle\\TheIsleClient-Win64-Shipping.exe"};
  std::optional<platform::NativeWindow> foreground = game_window;
  std::optional<bool> showing = false;
};

}  // namespace tarn::input::testing
