/*
 * Checks how a raw key or button event is matched against the binding table, and that this path
 * does not wait for locks held elsewhere. The first part feeds scripted steps to match_hook_input
 * over a local HookState. The second calls dispatch_hook_input, which works on the process-wide
 * HOOK_STATE and the application behind APP_HANDLE, while another thread keeps one lock busy. What
 * is held is remembered in the state between events, so a result depends on the events before it.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tarn/input/binding.hpp"
#include "tarn/input/hook.hpp"
#include "tarn/platform/memory_app.hpp"
#include "tarn/shell/app_state.hpp"

namespace tarn::input {
namespace {

// Keyboard inputs carry virtual-key codes, 112 for F1 and 32 for Space. Mouse inputs carry a
// button index, so the two kinds can share a number without being the same input.
const auto kF1 = HookInput::keyboard(112);
const auto kSpace = HookInput::keyboard(32);
const auto kX1 = HookInput::mouse(3);

// One event and its expected result. The modifiers are those down at the moment of this event;
// they are not carried over from the step before.
struct Step {
  HookInput input;
  bool pressed;
  std::uint8_t modifiers;
  bool hud_interactive;
  bool swallow;                       // expected
  std::vector<InputAction> fired;     // expected
};

struct DispatchCase {
  const char* name;
  std::vector<HookBinding> bindings;
  std::vector<Step> steps;
};

// Only the first count entries belong to the event, so the rest of items must stay out of the
// comparison.
std::vector<InputAction> fired_list(const FiredActions& fired) {
  return {fired.items.begin(), fired.items.begin() + static_cast<std::ptrdiff_t>(fired.count)};
}

TEST(MatchHookInput, Cases) {
  // After the action and input come the swallow flag, a flag that is set when capture is off, and
  // the exact modifier set. The fourth value decides the interactive HUD cases: when set, the
  // press of F1 goes to the page; when clear, it fires.
  const HookBinding ptt_space{"pushToTalk", kSpace, false, true, 0};
  const HookBinding hud_f1{"toggleHud", kF1, true, true, 0};
  const HookBinding hud_f1_capture{"toggleHud", kF1, true, false, 0};
  const HookBinding mic_ctrl_x1{"toggleMic", kX1, true, false, MOD_CTRL};
  const HookBinding ptt_x1{"pushToTalk", kX1, true, false, 0};
  const HookBinding deafen_x1{"toggleDeafen", kX1, false, false, 0};

  // In the first case five Space events give two actions: the press fires, two repeats find the
  // binding held, the release fires, and the second release finds nothing held. Modifiers matter
  // for the press only, so Ctrl with the side button still gets its release after Ctrl is let go.
  // A press that an interactive HUD lets through is still marked as held, which is why its release
  // fires.
  const DispatchCase cases[] = {
      {"press, auto-repeat, release",
       {ptt_space},
       {{kSpace, true, 0, false, false, {{"pushToTalk", true}}},
        {kSpace, true, 0, false, false, {}},
        {kSpace, true, 0, false, false, {}},
        {kSpace, false, 0, false, false, {{"pushToTalk", false}}},
        {kSpace, false, 0, false, false, {}}}},
      {"a swallowing binding swallows press and release but not repeats",
       {hud_f1},
       {{kF1, true, 0, false, true, {{"toggleHud", true}}},
        {kF1, true, 0, false, false, {}},
        {kF1, false, 0, false, true, {{"toggleHud", false}}}}},
      {"an extra held modifier prevents the match",
       {ptt_space},
       {{kSpace, true, MOD_CTRL, false, false, {}}, {kSpace, false, MOD_CTRL, false, false, {}}}},
      {"a missing modifier prevents the match",
       {mic_ctrl_x1},
       {{kX1, true, 0, false, false, {}}, {kX1, true, MOD_CTRL | MOD_SHIFT, false, false, {}}}},
      {"modifier released before the button: the release still fires",
       {mic_ctrl_x1},
       {{kX1, true, MOD_CTRL, false, true, {{"toggleMic", true}}},
        {kX1, false, 0, false, true, {{"toggleMic", false}}}}},
      {"two bindings on one input both fire; one swallowing is enough",
       {ptt_x1, deafen_x1},
       {{kX1, true, 0, false, true, {{"pushToTalk", true}, {"toggleDeafen", true}}},
        {kX1, false, 0, false, true, {{"pushToTalk", false}, {"toggleDeafen", false}}}}},
      {"interactive HUD: its toggle key reaches the page; the release fires and is swallowed",
       {hud_f1},
       {{kF1, true, 0, true, false, {}},
        {kF1, true, 0, true, false, {}},
        {kF1, false, 0, true, true, {{"toggleHud", false}}}}},
      {"interactive HUD with capture on: the toggle still fires",
       {hud_f1_capture},
       {{kF1, true, 0, true, true, {{"toggleHud", true}}}}},
      {"other inputs and a release never pressed do nothing",
       {ptt_space},
       {{kF1, true, 0, false, false, {}}, {kSpace, false, 0, false, false, {}}, {kX1, true, 0, false, false, {}}}},
      {"a keyboard code never matches the same mouse index",
       {HookBinding{"toggleMic", HookInput::keyboard(3), true, false, 0}},
       {{kX1, true, 0, false, false, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All steps of a case share this state: the press in step 0 is what turns the same press in
    // step 1 into a repeat.
    HookState state{c.bindings, 0};
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const auto& step = c.steps[i];
      FiredActions fired;
      EXPECT_EQ(match_hook_input(state, step.input, step.pressed, step.modifiers, step.hud_interactive, fired),
                step.swallow);
      EXPECT_EQ(fired_list(fired), step.fired);
    }
  }
}

// The hook path never waits for a lock another thread holds.
class DispatchLocks : public ::testing::Test {
 protected:
  // Runs once for the suite, so its tests share one application. The local pointer ends with this
  // function, and the handle has to keep the application alive after that.
  static void SetUpTestSuite() {
    auto app = platform::MemoryApp::create();
    app->manage_app_state(std::make_shared<shell::AppState>());
    ASSERT_TRUE(set_app_handle(app));
  }
  // Tests can leave F1 held, as the busy table test does by ending with held at 1. Without this
  // reset the next press would count as a repeat, which neither fires nor swallows.
  void SetUp() override {
    *HOOK_STATE.lock() = HookState{{HookBinding{"toggleHud", kF1, true, true, 0}}, 0};
    shell::app_state(*APP_HANDLE.get()).hud_record.lock()->visible = false;
  }

  // Holds `lock` on another thread while `body` runs.
  template <class L, class F>
  static void while_held(L& locked, F body) {
    // The first promise proves that the lock is taken before body starts; the second keeps it
    // taken until body has returned.
    std::promise<void> taken, done;
    std::thread holder([&] {
      auto guard = locked.lock();
      taken.set_value();
      done.get_future().wait();
    });
    taken.get_future().wait();
    // The holder lets go only after body returns, so code in body that waited for this lock would
    // hang the test instead of failing an expectation.
    body();
    done.set_value();
    holder.join();
  }
};

TEST_F(DispatchLocks, BusyTableMeansNoMatch) {
  // A busy table lets the event pass and leaves held at 0, so the next press is not mistaken for a
  // repeat.
  while_held(HOOK_STATE, [] { EXPECT_FALSE(dispatch_hook_input(kF1, true, 0)); });
  EXPECT_EQ(HOOK_STATE.lock()->held, 0u);
  EXPECT_TRUE(dispatch_hook_input(kF1, true, 0));
  EXPECT_EQ(HOOK_STATE.lock()->held, 1u);
}

TEST_F(DispatchLocks, InteractiveHudLetsTheToggleKeyThrough) {
  shell::app_state(*APP_HANDLE.get()).hud_record.lock()->visible = true;
  EXPECT_FALSE(dispatch_hook_input(kF1, true, 0));  // not fired, not swallowed
  EXPECT_EQ(HOOK_STATE.lock()->held, 1u);
  EXPECT_TRUE(dispatch_hook_input(kF1, false, 0));  // the release fires and swallows
}

TEST_F(DispatchLocks, BusyHudRecordCountsAsNotInteractive) {
  shell::app_state(*APP_HANDLE.get()).hud_record.lock()->visible = true;
  // The record says visible, which would let the key through as in the test above. It cannot be
  // read here, so the press is treated as if the HUD were not interactive and is swallowed.
  while_held(shell::app_state(*APP_HANDLE.get()).hud_record,
             [] { EXPECT_TRUE(dispatch_hook_input(kF1, true, 0)); });
}

// A managed value whose destruction waits until released: replacing it keeps the application's
// state registry busy for that long.
struct Stall {
  // Both members may stay unset. The replacement Stall has neither, so its own destruction does
  // not wait.
  std::promise<void>* entered = nullptr;
  std::shared_future<void> until;
  ~Stall() {
    if (entered) entered->set_value();
    if (until.valid()) until.wait();
  }
};

TEST_F(DispatchLocks, BusyStateRegistryIsNeverWaitedFor) {
  auto* app = APP_HANDLE.get();
  std::promise<void> entered, release;
  auto stall = std::make_shared<Stall>();
  stall->entered = &entered;
  stall->until = release.get_future().share();
  // Moved so that the test keeps no reference of its own. With one left, replacing the value would
  // not destroy it, and the wait for entered would never end.
  app->manage_app_state(std::move(stall));
  std::thread replacer([app] { app->manage_app_state(std::make_shared<Stall>()); });
  entered.get_future().wait();

  // Runs on its own thread so that a dispatch stuck on the registry shows up as a timeout.
  auto dispatched = std::async(std::launch::async, [] { return dispatch_hook_input(kF1, true, 0); });
  const bool answered = dispatched.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  // Released before the expectations, whatever the answer was: a stuck dispatch can then finish,
  // and neither the join nor the future's destructor blocks.
  release.set_value();
  replacer.join();
  EXPECT_TRUE(answered);
  EXPECT_TRUE(dispatched.get());
}

}  // namespace
}  // namespace tarn::input
