// Global input started for real over a scripted backend: the hook thread, the action channel
// and the action thread, as start-up runs them.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <thread>

#include "eventually.hpp"
#include "fake_backend.hpp"
#include "tarn/input/actions.hpp"
#include "tarn/input/binding.hpp"
#include "tarn/shell/hud.hpp"
#include "tarn/input/hook.hpp"
#include "tarn/input/keybinds.hpp"
#include "tarn/platform/memory_app.hpp"
#include "tarn/shell/app_state.hpp"

namespace tarn::input {
namespace {

using testing::FakeBackend;
using namespace std::chrono_literals;

std::shared_ptr<platform::MemoryApp> g_app;
FakeBackend* g_backend = nullptr;  // owned by the hook thread

class GlobalInput : public ::testing::Environment {
 public:
  void SetUp() override {
    g_app = platform::MemoryApp::create();
    g_app->manage_app_state(std::make_shared<shell::AppState>());
    platform::WindowSpec hud;
    hud.label = "hud";
    (void)g_app->build_window(hud);
    auto backend = std::make_unique<FakeBackend>();
    g_backend = backend.get();
    start_global_input(g_app, std::move(backend));
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new GlobalInput);

std::vector<std::string> wait_for(std::string_view name, std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + 3s;
  for (;;) {
    auto events = g_app->events_named(name);
    if (events.size() >= count || std::chrono::steady_clock::now() > until) {
      std::vector<std::string> out;
      for (const auto& e : events) out.push_back(e.payload.dump());
      return out;
    }
    std::this_thread::sleep_for(2ms);
  }
}

// Polls a condition on the fake backend's state, under its lock.
template <class F>
bool eventually(F condition) {
  return test::eventually(
      [&] {
        std::lock_guard lock(g_backend->mutex);
        return condition();
      },
      3s, 2ms);
}

HookEvent button(std::uint8_t index, bool pressed, bool injected = false, std::uint8_t modifiers = 0) {
  return HookEvent{HookEvent::Kind::Button, pressed, injected, index, modifiers};
}
HookEvent key(std::uint32_t vk, bool pressed, bool injected = false, std::uint8_t modifiers = 0) {
  return HookEvent{HookEvent::Kind::Key, pressed, injected, vk, modifiers};
}

class GlobalInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apply_keybinds(*g_app, shell::Keybinds{"", "", "", "", "", true});
    // Let the hook thread finish whatever it had, then start from no events.
    ASSERT_TRUE(eventually([] { return g_backend->queue.empty(); }));
    std::this_thread::sleep_for(20ms);
    g_app->clear_events();
    std::lock_guard lock(g_backend->mutex);
    g_backend->results.clear();
  }
};

int threads_named(const std::string& name) {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  while (auto* entry = readdir(dir)) {
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  closedir(dir);
  return count;
}

TEST_F(GlobalInputTest, SecondStartDoesNothing) {
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto second = std::make_unique<FakeBackend>();
  second->on_start = [started] { *started = true; };
  start_global_input(platform::MemoryApp::create(), std::move(second));
  // The threads name themselves once they first run, which a loaded machine can delay: wait for
  // the first start's pair, then give a wrongly started second pair the time to show up too.
  const auto until = std::chrono::steady_clock::now() + 3s;
  while ((threads_named("global-input-ac") < 1 || threads_named("global-input-ho") < 1) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(*started);
  EXPECT_EQ(threads_named("global-input-ac"), 1);  // names are cut to 15 characters
  EXPECT_EQ(threads_named("global-input-ho"), 1);
}

TEST_F(GlobalInputTest, HookedButtonGivesOnePressAndOneRelease) {
  apply_keybinds(*g_app, shell::Keybinds{"Mouse4", "", "", "", "", true});
  g_backend->push(button(3, true));
  g_backend->push(button(3, true));          // no auto-repeat for buttons, but a second press is not fired
  g_backend->push(button(3, true, true));    // injected: never matched
  g_backend->push(button(3, false, true));
  g_backend->push(button(3, false));
  EXPECT_EQ(wait_for("voice-action", 2), (std::vector<std::string>{R"({"action":"pushToTalk","pressed":true})",
                                                                   R"({"action":"pushToTalk","pressed":false})"}));
  ASSERT_TRUE(eventually([] { return g_backend->results.size() == 5; }));
  std::lock_guard lock(g_backend->mutex);
  EXPECT_EQ(g_backend->results, (std::vector<bool>{true, false, false, false, true}));
  EXPECT_EQ(g_backend->swallow_inputs, (std::vector<HookInput>{HookInput::mouse(3)}));
}

TEST_F(GlobalInputTest, KeyboardHookFollowsTheBindings) {
  apply_keybinds(*g_app, shell::Keybinds{"KeyV", "", "", "", "F1", false});
  ASSERT_TRUE(eventually([] { return g_backend->keyboard_on; }));
  g_backend->push(key(86, true));
  g_backend->push(key(112, true, false, MOD_SHIFT));  // an extra modifier: no match
  g_backend->push(key(112, true));
  g_backend->push(key(86, false));
  const auto events = wait_for("voice-action", 2);
  EXPECT_EQ(events, (std::vector<std::string>{R"({"action":"pushToTalk","pressed":true})",
                                              R"({"action":"pushToTalk","pressed":false})"}));
  EXPECT_EQ(wait_for("hud-state", 1), (std::vector<std::string>{R"({"visible":true})"}));
  shell::toggle_hud(*g_app);  // back to passive for the next test

  apply_keybinds(*g_app, shell::Keybinds{"Mouse5", "", "", "", "", true});
  EXPECT_TRUE(eventually([] { return !g_backend->keyboard_on; }));
}

// A keyboard hook that cannot be installed is reported once and not tried again until the
// keyboard bindings have gone and come back.
TEST_F(GlobalInputTest, FailedKeyboardHookWaitsUntilItIsWantedAgain) {
  {
    std::lock_guard lock(g_backend->mutex);
    g_backend->keyboard_ok = false;
    g_backend->keyboard_installs = 0;
  }
  ::testing::internal::CaptureStderr();
  apply_keybinds(*g_app, shell::Keybinds{"KeyV", "", "", "", "", false});
  const bool first = eventually([] { return g_backend->keyboard_installs == 1; });
  std::this_thread::sleep_for(60ms);  // several cycles
  const int while_wanted = [] {
    std::lock_guard lock(g_backend->mutex);
    return g_backend->keyboard_installs;
  }();
  apply_keybinds(*g_app, shell::Keybinds{"Mouse4", "", "", "", "", true});
  std::this_thread::sleep_for(40ms);
  apply_keybinds(*g_app, shell::Keybinds{"KeyV", "", "", "", "", false});
  const bool second = eventually([] { return g_backend->keyboard_installs == 2; });
  const auto log = ::testing::internal::GetCapturedStderr();
  {
    std::lock_guard lock(g_backend->mutex);
    g_backend->keyboard_ok = true;
  }
  EXPECT_TRUE(first);
  EXPECT_EQ(while_wanted, 1);
  EXPECT_TRUE(second);
  const std::string line = "[input] could not install the low-level keyboard hook\n";
  std::size_t count = 0;
  for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
  EXPECT_EQ(count, 2u) << log;
}

TEST_F(GlobalInputTest, MotionSumsArriveOncePerCycle) {
  g_backend->moves({{3, 0}, {300, 0}, {-2, 1}});
  const auto events = wait_for("mouse-delta", 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with(R"({"dx":1,"dy":1,"atMs":)")) << events[0];
}

std::pair<int, int> pumps() {
  std::lock_guard lock(g_backend->mutex);
  return {g_backend->pumps, g_backend->pumps - g_backend->idle_pumps};  // all, with a deadline
}

// With nothing pending the hook thread sleeps until input or a change of the bindings; the motion
// cycle runs only while motion is being accumulated for the game in front.
TEST_F(GlobalInputTest, SleepsWhileNothingIsPending) {
  // Counted from the hook thread's first sleep: on a busy machine it may still be starting up.
  ASSERT_TRUE(eventually([] { return g_backend->asleep; }));
  const auto idle = pumps();
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(pumps().first - idle.first, 1);

  // Motion while the cursor shows: handled as it comes, no cycle.
  {
    std::lock_guard lock(g_backend->mutex);
    g_backend->showing = true;
  }
  const auto menu = pumps();
  for (int i = 0; i < 20; ++i) {
    g_backend->moves({{2, 0}});
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(eventually([] { return g_backend->queue.empty(); }));
  EXPECT_EQ(pumps().second, menu.second);
  {
    std::lock_guard lock(g_backend->mutex);
    g_backend->showing = false;
  }

  // Motion over the game: sums once per cycle while it goes on, nothing lost, and the thread
  // sleeps again once a cycle passed without motion.
  for (int i = 0; i < 40; ++i) {
    g_backend->moves({{2, -1}});
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(eventually([] { return g_backend->queue.empty(); }));
  std::this_thread::sleep_for(50ms);
  const auto events = g_app->events_named("mouse-delta");
  int dx = 0, dy = 0;
  std::uint64_t last_at = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    dx += events[i].payload["dx"].get<int>();
    dy += events[i].payload["dy"].get<int>();
    const auto at = events[i].payload["atMs"].get<std::uint64_t>();
    if (i > 0) {
      EXPECT_GE(at - last_at, 7u) << "two sums within one cycle";
    }
    last_at = at;
  }
  EXPECT_EQ(std::make_pair(dx, dy), std::make_pair(80, -40));
  EXPECT_GT(events.size(), 1u);
  const auto after = pumps();
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(pumps().first - after.first, 1);
}

TEST_F(GlobalInputTest, ReplacingTheTableReleasesAHeldPushToTalkInOrder) {
  apply_keybinds(*g_app, shell::Keybinds{"MouseMiddle", "", "", "", "", true});
  g_backend->push(button(2, true));
  ASSERT_EQ(wait_for("voice-action", 1).size(), 1u);
  apply_keybinds(*g_app, shell::Keybinds{"Mouse5", "", "", "", "", true});
  g_backend->push(button(2, false));  // matched against the new table: nothing more
  ASSERT_TRUE(eventually([] { return g_backend->queue.empty(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(wait_for("voice-action", 2), (std::vector<std::string>{R"({"action":"pushToTalk","pressed":true})",
                                                                   R"({"action":"pushToTalk","pressed":false})"}));
}

// The release of a held push hotkey keeps the hotkeys' own order: it is emitted before
// apply_keybinds returns, even while the action thread is busy with the hook road.
TEST_F(GlobalInputTest, HeldPushHotkeyIsReleasedOnItsOwnRoad) {
  using platform::KeyCode;
  using platform::Shortcut;
  apply_keybinds(*g_app, shell::Keybinds{"KeyV", "", "", "", "", true});
  on_global_shortcut(*g_app, Shortcut{0, KeyCode::KeyV}, platform::ShortcutState::Pressed);
  {
    // The action thread waits for the HUD record while this test holds it.
    auto record = shell::app_state(*g_app).hud_record.lock();
    ACTION_SENDER.get()->send(InputAction{kToggleHud, true});
    apply_keybinds(*g_app, shell::Keybinds{"", "", "", "", "", true});
    EXPECT_EQ(wait_for("voice-action", 2), (std::vector<std::string>{R"({"action":"pushToTalk","pressed":true})",
                                                                     R"({"action":"pushToTalk","pressed":false})"}));
  }
  EXPECT_EQ(wait_for("hud-state", 1), (std::vector<std::string>{R"({"visible":true})"}));
  shell::toggle_hud(*g_app);  // back to passive for the next test
}

}  // namespace
}  // namespace tarn::input
