// At exit both input threads are stopped before the process-wide state they use goes away.
//
// The hook thread here matches button events against a binding table without pause, far faster
// than the action thread can apply them, so that a backlog of push-to-talk actions waits on the
// action channel when the program returns from main. A sentinel whose destructor runs during exit
// after every handler registered later (stopping global input is one) and before the binding
// table and the application handle are destroyed marks the moment: if either input thread still
// runs then, or the hook thread still delivers an event or the action thread still emits through
// the application handle after it, the program ends with status 1 (and a sanitizer build would
// report the use of the freed handle).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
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

std::atomic<platform::MemoryApp*> watched_app{nullptr};

// The threads of this process whose name begins with "global-input".
int input_threads_running() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("global-input")) ++count;
  }
  return count;
}

struct Sentinel {
  ~Sentinel() {
    if (int running = input_threads_running(); running > 0) {
      std::fprintf(stderr, "%d input threads still run while the state they use is destroyed\n", running);
      std::_Exit(1);
    }
    tearing_down = true;
    auto* app = watched_app.load();
    const std::size_t emitted = app ? app->events().size() : 0;
    std::this_thread::sleep_for(100ms);  // many events' time for a thread still running
    if (app && app->events().size() != emitted) {
      std::fputs("the action thread still emits while the state it uses is destroyed\n", stderr);
      std::_Exit(1);
    }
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
    for (int i = 0; i < 64; ++i) {
      sink.on_hook_event(HookEvent{HookEvent::Kind::Button, pressed_ = !pressed_, false, kMouseX1, 0});
      ++delivered;
    }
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
  watched_app = app.get();
  start_global_input(app, std::make_unique<BusyBackend>());
  // Push-to-talk on the side button: every press and every release emits "voice-action".
  *HOOK_STATE.lock() = HookState{{HookBinding{"pushToTalk", HookInput::mouse(kMouseX1), true, false, 0}}, 0};
  constexpr int kEvents = 100'000;
  // On a loaded machine the hook thread may deliver them all before the action thread first runs.
  const auto busy = [&] {
    return delivered >= kEvents && !app->events_named("voice-action").empty() && input_threads_running() == 2;
  };
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!busy() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  if (!busy()) {
    std::fputs("the input threads delivered no actions\n", stderr);
    return 2;
  }
  return 0;  // exit while both threads are busy
}
