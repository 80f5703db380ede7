// The hook path's cost per event: matching a key or button against the binding table (the
// common case: an input no binding uses), a press and release that fire, and one mouse-motion
// step while the game is in front.
#include <benchmark/benchmark.h>

#include <thread>

#include "tarn/input/actions.hpp"
#include "tarn/input/hook.hpp"
#include "tarn/input/keybinds.hpp"
#include "tarn/platform/memory_app.hpp"
#include "tarn/shell/app_state.hpp"

namespace tarn::input {
namespace {

// Five bindings, as many as there are actions. The actions are unknown to the rules, so the
// action thread drains the channel without emitting anything.
void install_table() {
  static bool started = [] {
    auto app = platform::MemoryApp::create();
    app->manage_app_state(std::make_shared<shell::AppState>());
    start_global_input(app, nullptr);
    return true;
  }();
  (void)started;
  *HOOK_STATE.lock() = HookState{{
                                     HookBinding{"bench-1", HookInput::keyboard('T'), false, true, 0},
                                     HookBinding{"bench-2", HookInput::keyboard('M'), false, true, MOD_CTRL},
                                     HookBinding{"bench-3", HookInput::mouse(3), true, false, 0},
                                     HookBinding{"bench-4", HookInput::mouse(4), true, false, MOD_SHIFT},
                                     HookBinding{"bench-5", HookInput::keyboard(112), true, true, 0},
                                 },
                                 0};
}

void BM_DispatchUnboundKey(benchmark::State& state) {
  install_table();
  const auto input = HookInput::keyboard('W');
  bool pressed = true;
  for (auto _ : state) {
    benchmark::DoNotOptimize(dispatch_hook_input(input, pressed, 0));
    pressed = !pressed;
  }
}
BENCHMARK(BM_DispatchUnboundKey);

void BM_DispatchBoundPressRelease(benchmark::State& state) {
  install_table();
  const auto input = HookInput::mouse(3);
  bool pressed = true;
  for (auto _ : state) {
    benchmark::DoNotOptimize(dispatch_hook_input(input, pressed, 0));
    pressed = !pressed;
  }
}
BENCHMARK(BM_DispatchBoundPressRelease);

void BM_MatchOnly(benchmark::State& state) {
  HookState table{{
                      HookBinding{"pushToTalk", HookInput::keyboard('T'), false, true, 0},
                      HookBinding{"toggleHud", HookInput::keyboard(112), true, true, 0},
                  },
                  0};
  bool pressed = true;
  for (auto _ : state) {
    FiredActions fired;
    benchmark::DoNotOptimize(match_hook_input(table, HookInput::keyboard('T'), pressed, 0, false, fired));
    pressed = !pressed;
  }
}
BENCHMARK(BM_MatchOnly);

// The game in front with its cursor hidden; the game test is answered from its cache. Each move
// carries its own step: no query of the pointer (which cost one X round trip per move before, see
// motion_requests.cpp for its time).
class BenchBackend final : public HookBackend {
 public:
  bool start() override { return true; }
  bool install_keyboard_hook() override { return true; }
  void remove_keyboard_hook() override {}
  void set_swallow_inputs(std::span<const HookInput>) override {}
  void pump_until(std::optional<Instant>, HookSink&) override {}
  void wake() override {}
  std::optional<platform::NativeWindow> foreground_window() override { return 0x42; }
  std::vector<std::string> window_program_names(platform::NativeWindow) override {
    return {"/usr/lib/wine/wine64-preloader", "Z:\\games\\TheIsleClient-Win64-Shipping.exe"};
  }
  std::optional<bool> cursor_showing() override { return false; }
};

void BM_MotionStep(benchmark::State& state) {
  BenchBackend backend;
  *MOTION_REMAINDER.lock() = MotionRemainder{};
  double step = 3;
  for (auto _ : state) {
    measure_mouse_move(backend, false, step, 0.5);
    step = -step;
  }
  *MOUSE_DELTA.lock() = MouseDelta{};
}
BENCHMARK(BM_MotionStep);

}  // namespace
}  // namespace tarn::input

BENCHMARK_MAIN();
