// Latency of push-to-talk on a private Xvfb: a real key press (XTest on the Xvfb keyboard) to the
// "voice-action" event, over the hook road (capture off) and the global-hotkey road (capture on),
// 1,000 presses each. Prints the median and the 99th percentile.
#include <QCoreApplication>
#include <QGuiApplication>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "tarn/input/actions.hpp"
#include "tarn/input/hook.hpp"
#include "tarn/input/keybinds.hpp"
#include "tarn/platform/memory_app.hpp"
#include "tarn/platform/x11/x11.hpp"
#include "tarn/shell/app_state.hpp"
#include "xtest_support.hpp"

namespace {

using namespace tarn;
using Clock = std::chrono::steady_clock;

// Records when each "voice-action" arrives; everything else is a no-op.
class ListenerApp final : public platform::App {
 public:
  // Written after last_at in emit_event, so a reader that sees the new count also finds a time at
  // least as recent as that event's.
  std::atomic<int> seen{0};
  std::atomic<Clock::rep> last_at{0};
  std::unique_ptr<platform::GlobalShortcuts> shortcuts;
  platform::MemoryShortcuts fallback;

  void emit_event(std::string_view event, const Json&) override {
    if (event != "voice-action") return;
    last_at = Clock::now().time_since_epoch().count();
    ++seen;
  }
  void on_page_event(std::string, PageEventHandler) override {}
  std::shared_ptr<platform::Window> get_window(std::string_view) override { return nullptr; }
  Result<std::shared_ptr<platform::Window>> build_window(const platform::WindowSpec&) override { return fail("none"); }
  std::optional<platform::PhysicalPoint> cursor_position() override { return std::nullopt; }
  std::optional<platform::Monitor> monitor_from_point(platform::PhysicalPoint) override { return std::nullopt; }
  std::optional<platform::Monitor> primary_monitor() override { return std::nullopt; }
  std::optional<platform::NativeWindow> foreground_window() override { return std::nullopt; }
  bool set_foreground_window(platform::NativeWindow) override { return false; }
  bool is_window(platform::NativeWindow) override { return false; }
  void exit_app(int) override {}
  // Runs the work at once on the calling thread, so no hop through an event loop is added to the
  // measured time.
  void run_on_main_thread(std::function<void()> work) override { work(); }
  void spawn_task(std::function<void()> work) override { work(); }
  void message_dialog_show(const platform::DialogSpec&, std::function<void(bool)>) override {}
  Status open_url_in_browser(std::string_view, std::function<void(Status)>) override { return ok(); }
  Status build_tray(const platform::TraySpec&) override { return ok(); }
  // Falls back to the in-memory shortcuts as long as main has not set the real ones.
  platform::GlobalShortcuts& global_shortcuts() override {
    return shortcuts ? *shortcuts : static_cast<platform::GlobalShortcuts&>(fallback);
  }
  Result<std::shared_ptr<platform::Store>> store_open(std::string_view) override { return fail("none"); }
  Result<std::filesystem::path> app_data_dir() override { return fail("none"); }
  Result<std::filesystem::path> app_cache_dir() override { return fail("none"); }
};

// Takes the total to reach, not a number of further events. It turns the Qt event loop while it
// polls, without sleeping, so events delivered through that loop can arrive; it gives up after 2
// seconds. The arrival time is taken in emit_event, so polling after the event does not lengthen a
// sample.
bool wait_seen(ListenerApp& app, int count) {
  const auto until = Clock::now() + std::chrono::seconds(2);
  while (app.seen.load() < count) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (Clock::now() > until) return false;
  }
  return true;
}

// Each round expects two events, one for the press and one for the release, and times only the
// press. The count is read afresh each round, so a lost press does not shift the targets of the
// next ones.
void measure(const char* road, ListenerApp& app, input::x11test::Driver& driver, int presses) {
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(presses));
  int lost = 0;
  for (int i = 0; i < presses; ++i) {
    const int before = app.seen.load();
    const auto start = Clock::now();
    driver.key(platform::KeyCode::KeyV, true);
    if (!wait_seen(app, before + 1)) {
      ++lost;
      driver.key(platform::KeyCode::KeyV, false);  // so the next press is a press, not a repeat
      // Leaves time for a late event of this round to arrive before the next round reads its
      // starting count.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    // Must be read before the key is released, as the release's own event overwrites last_at. The
    // atomic holds bare clock ticks, turned back into a time point of the same clock here.
    const Clock::time_point at{Clock::duration{app.last_at.load()}};
    micros.push_back(std::chrono::duration<double, std::micro>(at - start).count());
    driver.key(platform::KeyCode::KeyV, false);
    wait_seen(app, before + 2);
  }
  std::sort(micros.begin(), micros.end());
  if (micros.empty()) {
    std::printf("%-8s no event seen\n", road);
    return;
  }
  // Picks from the sorted samples by truncated index: with 1,000 samples, 0.5 gives index 500 and
  // 0.99 gives index 990. The cap at the last index keeps a q of 1 inside the vector.
  const auto pick = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))]; };
  std::printf("%-8s presses %zu  lost %d  median %.0f us  p99 %.0f us  max %.0f us\n", road, micros.size(), lost,
              pick(0.5), pick(0.99), micros.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int presses = argc > 1 ? std::atoi(argv[1]) : 1000;
  input::x11test::Xvfb xvfb;
  if (!xvfb.start()) {
    std::fprintf(stderr, "could not start Xvfb\n");
    return 1;
  }
  // Has to be set before QGuiApplication is built, since Qt chooses its platform plugin there.
  qputenv("QT_QPA_PLATFORM", "xcb");
  QGuiApplication qt(argc, argv);
  input::x11test::Driver driver;
  if (!driver.connect()) return 1;

  auto app = std::make_shared<ListenerApp>();
  app->manage_app_state(std::make_shared<shell::AppState>());
  app->shortcuts = platform::x11::make_global_shortcuts();
  // Captures a plain pointer because the app owns the shortcuts that hold this handler; a shared
  // pointer would form a cycle and keep the app alive.
  app->shortcuts->set_handler(
      [app = app.get()](const platform::Shortcut& s, platform::ShortcutState st) { input::on_global_shortcut(*app, s, st); });
  input::start_global_input(app, platform::x11::make_hook_backend());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  input::apply_keybinds(*app, shell::Keybinds{"KeyV", "", "", "", "", false});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  measure("hook", *app, driver, presses);

  // Same key with only the last flag changed, so the two runs differ in the road taken.
  input::apply_keybinds(*app, shell::Keybinds{"KeyV", "", "", "", "", true});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  measure("hotkey", *app, driver, presses);
  return 0;
}
