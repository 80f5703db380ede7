// A scripted hook backend: the test sets what the desktop looks like and queues raw events.
#pragma once

#include <deque>
#include <functional>
#include <thread>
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
  void pump_until(Instant deadline, HookSink& sink) override {
    for (;;) {
      std::unique_lock lock(mutex);
      if (queue.empty()) break;
      auto event = queue.front();
      queue.pop_front();
      if (event.kind == HookEvent::Kind::Motion) cursor = positions.front(), positions.pop_front();
      lock.unlock();
      const bool swallow = sink.on_hook_event(event);
      lock.lock();
      results.push_back(swallow);
    }
    std::this_thread::sleep_until(deadline);
  }
  std::optional<platform::NativeWindow> foreground_window() override { return foreground; }
  std::optional<std::string> window_process_image(platform::NativeWindow window) override {
    ++image_queries;
    if (window == game_window) return game_image;
    if (window == other_window) return std::string("/usr/bin/xterm");
    return std::nullopt;
  }
  std::optional<bool> cursor_showing() override { return showing; }
  std::optional<std::array<std::int32_t, 2>> cursor_position() override { return cursor; }

  // Back to the game in front with its cursor hidden.
  void reset_desktop() {
    foreground = game_window;
    showing = false;
    cursor.reset();
  }

  // Test side (events are delivered on the hook thread when one runs).
  void push(HookEvent event, std::array<std::int32_t, 2> at = {}) {
    std::lock_guard lock(mutex);
    queue.push_back(event);
    if (event.kind == HookEvent::Kind::Motion) positions.push_back(at);
  }
  void move_to(std::int32_t x, std::int32_t y, bool injected = false) {
    push(HookEvent{.kind = HookEvent::Kind::Motion, .injected = injected}, {x, y});
  }
  // Several moves queued at once, so that the hook thread takes them in one cycle.
  void moves_to(std::initializer_list<std::array<std::int32_t, 2>> points) {
    std::lock_guard lock(mutex);
    for (const auto& at : points) {
      queue.push_back(HookEvent{.kind = HookEvent::Kind::Motion});
      positions.push_back(at);
    }
  }

  std::mutex mutex;
  std::deque<HookEvent> queue;
  std::deque<std::array<std::int32_t, 2>> positions;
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
  std::string game_image = "/home/player/.wine/drive_c/Games/TheIsle/TheIsleClient-Win64-Shipping.exe";
  std::optional<platform::NativeWindow> foreground = game_window;
  std::optional<bool> showing = false;
  std::optional<std::array<std::int32_t, 2>> cursor;
};

}  // namespace tarn::input::testing
