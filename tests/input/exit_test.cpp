// At exit the hook thread is stopped before the process-wide state it reads goes away.
//
// The hook thread here matches button events against a binding table without pause, and the
// program returns from main while it does. A sentinel whose destructor runs during exit after
// every handler registered later (stopping the hook thread is one) and before the binding table
// and the application handle are destroyed marks the moment: if the hook thread still delivers an
// event after it, the program ends with status 1 (and a sanitizer build would also report the
// race on the table).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tarn/input/actions.hpp"
#include "tarn/input/hook.hpp"
#include "tarn/input/keybinds.hpp"
#include "tarn/platform/memory_app.hpp"
#include "tarn/shell/app_state.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tarn;
using namespace tarn::input;

std::atomic<bool> tearing_down{false};
std::atomic<int> delivered{0};

struct Sentinel {
  ~Sentinel() {
    tearing_down = true;
    std::this_thread::sleep_for(100ms);  // many events' time for a hook thread still running
  }
};

class BusyBackend final : public HookBackend {
 public:
  bool start() override { return true; }
  bool install_keyboard_hook() override { return true; }
  void remove_keyboard_hook() override {}
  void set_swallow_inputs(std::span<const HookInput>) override {}
  void pump_until(std::optional<Instant>, HookSink& sink) override {
    if (woken_.exchange(false)) return;
    if (tearing_down) {
      std::fputs("the hook thread still runs while the state it reads is destroyed\n", stderr);
      std::_Exit(1);
    }
    sink.on_hook_event(HookEvent{HookEvent::Kind::Button, pressed_ = !pressed_, false, kMouseX1, 0});
    ++delivered;
    std::this_thread::sleep_for(200us);
  }
  void wake() override { woken_ = true; }
  std::optional<platform::NativeWindow> foreground_window() override { return std::nullopt; }
  std::vector<std::string> window_program_names(platform::NativeWindow) override { return {}; }
  std::optional<bool> cursor_showing() override { return std::nullopt; }

 private:
  std::atomic<bool> woken_{false};
  bool pressed_ = false;
};

}  // namespace

int main() {
  static Sentinel sentinel;  // destroyed after handlers registered from here on, before older statics
  auto app = platform::MemoryApp::create();
  app->manage_app_state(std::make_shared<shell::AppState>());
  start_global_input(app, std::make_unique<BusyBackend>());
  // An action the rules do not know: the action thread has nothing to do with what fires.
  *HOOK_STATE.lock() = HookState{{HookBinding{"exit-test", HookInput::mouse(kMouseX1), true, false, 0}}, 0};
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (delivered < 200 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  if (delivered < 200) {
    std::fputs("the hook thread delivered no events\n", stderr);
    return 2;
  }
  return 0;  // exit while the hook thread is busy
}
