/*
 * Matches key and button events against the binding table and adds up mouse motion while the game
 * is in front. input_hook_thread drives it: each pass settles the keyboard hook, publishes the
 * inputs to withhold, emits gathered motion and then pumps the backend. The pump hands events to
 * HookProcedures, which sends keys and buttons to dispatch_hook_input and moves to
 * measure_mouse_move. Fired actions leave through ACTION_SENDER and are applied elsewhere.
 * Matching uses try_lock, so a busy table lets the event pass unmatched instead of stalling input.
 */
#include "tarn/input/hook.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "tarn/platform/log.hpp"
#include "tarn/platform/text.hpp"
#include "tarn/shell/app_state.hpp"

namespace tarn::input {

// ---- matching ----

bool match_hook_input(HookState& state, const HookInput& input, bool pressed, std::uint8_t held_modifiers,
                      bool hud_interactive, FiredActions& fired) {
  bool swallow = false;
  for (std::size_t i = 0; i < state.bindings.size(); ++i) {
    const auto& binding = state.bindings[i];
    if (binding.input != input) continue;
    // Bit i of held belongs to bindings[i], so the held bits mean something only as long as the
    // table keeps its order. The shift also needs an index below 32.
    const std::uint32_t bit = 1u << i;
    if (pressed) {
      // Modifiers must be equal, not merely included: with Ctrl and Shift held (5), a binding for
      // Ctrl alone (1) does not fire.
      if (binding.modifiers != held_modifiers) continue;
      const bool was_held = (state.held & bit) != 0;
      // The bit is set before the HUD exception below, so that repeats of a toggle key left to the
      // page are still recognised as repeats.
      state.held |= bit;
      if (was_held) continue;  // auto-repeat, or a second press without its release
      // With capture off the interactive HUD's page handles its own toggle key.
      if (binding.ignore_while_hud_interactive && hud_interactive && binding.action == kToggleHud &&
          input.kind == HookInput::Kind::Keyboard)
        continue;
      fired.push(binding.action, true);
    } else {
      // A release is matched by its held bit and ignores modifiers, so letting go of Ctrl before
      // the key still ends a push-to-talk. Without a recorded press there is nothing to release.
      if ((state.held & bit) == 0) continue;
      state.held &= ~bit;
      fired.push(binding.action, false);
    }
    // One firing binding that swallows is enough to withhold the event, even if others on the same
    // input do not.
    swallow = swallow || binding.swallow;
  }
  return swallow;
}

bool dispatch_hook_input(const HookInput& input, bool pressed, std::uint8_t held_modifiers) {
  bool hud_interactive = false;
  if (auto* app_state = APP_STATE.get()) {
    if (auto record = app_state->hud_record.try_lock()) hud_interactive = (*record)->visible;
  }

  FiredActions fired;
  bool swallow = false;
  {
    auto state = HOOK_STATE.try_lock();
    if (!state) return false;
    swallow = match_hook_input(**state, input, pressed, held_modifiers, hud_interactive, fired);
  }
  // Sending happens after the table's lock is released, so the channel's mutex is never taken
  // inside it. Without a sender the fired actions are dropped, but the swallow answer still
  // stands.
  if (auto* sender = ACTION_SENDER.get()) {
    for (std::size_t i = 0; i < fired.count; ++i) sender->send(std::move(fired.items[i]));
  }
  return swallow;
}

// ---- measuring ----

bool is_game_image(std::string_view name) {
  // Directories are cut off first: a path ending in "TheIsle\other.exe" does not count, while
  // "bin/TheIsle.exe" does.
  const auto slash = name.find_last_of("/\\");
  const auto file = slash == std::string_view::npos ? name : name.substr(slash + 1);
  return ascii_lower(file).find(kGameMarker) != std::string::npos;
}

bool is_game_window(HookBackend& backend, platform::NativeWindow window, Instant now) {
  auto cache = FOREGROUND_CACHE.lock();
  if (cache->window == window && cache->checked_at) {
    // A time earlier than the stored one counts as zero elapsed, keeping the entry fresh. For the
    // same window an answer is reused at 99 ms and queried again at 100 ms; another window is
    // queried at once.
    const auto elapsed = now > *cache->checked_at ? now - *cache->checked_at : Instant::duration::zero();
    if (elapsed < FOREGROUND_CACHE_TTL) return cache->is_game;
  }
  const auto names = backend.window_program_names(window);
  // One matching name suffices. An empty list gives false, and that answer is cached like any
  // other.
  const bool is_game = std::any_of(names.begin(), names.end(), [](const std::string& name) { return is_game_image(name); });
  *cache = ForegroundCache{window, is_game, now};
  return is_game;
}

namespace {

std::int32_t saturating_add(std::int32_t a, double b) {
  // A double holds every 32-bit integer exactly. The clamps come before the cast because
  // converting an out-of-range double to an integer is undefined.
  const double sum = static_cast<double>(a) + b;
  if (sum >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (sum <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(sum);
}

// A step of MOUSE_JUMP_LIMIT pixels or more on either axis is not motion of the hand.
bool is_jump(double step) { return !(std::abs(step) < MOUSE_JUMP_LIMIT); }

bool measuring_allowed(HookBackend& backend, bool injected) {
  if (injected) return false;
  const auto window = backend.foreground_window();
  if (!window) return false;
  if (!is_game_window(backend, *window, instant_now())) return false;
  const auto showing = backend.cursor_showing();
  // A failed cursor query counts as not allowed, the same as a visible cursor.
  return showing && !*showing;
}

// Whole pixels of `remainder` + `step`, the fraction left in `remainder`.
double take_whole(double& remainder, double step) {
  const double total = remainder + step;
  // Truncating toward zero treats both directions alike: 0.75 + 0.5 counts 1 and keeps 0.25, while
  // -0.75 - 0.5 counts -1 and keeps -0.25.
  const double whole = std::trunc(total);
  remainder = total - whole;
  return whole;
}

}  // namespace

void measure_mouse_move(HookBackend& backend, bool injected, double dx, double dy) {
  auto remainder = MOTION_REMAINDER.try_lock();
  if (!remainder) return;
  if (!measuring_allowed(backend, injected)) {
    **remainder = MotionRemainder{};
    // Motion gathered but not yet emitted is discarded along with the fraction, so it cannot
    // surface after measuring has stopped.
    if (auto delta = MOUSE_DELTA.try_lock()) **delta = MouseDelta{};
    return;
  }
  // A jump on one axis drops the whole step but keeps the earlier fractions. The negated
  // comparison in is_jump also catches NaN, which would otherwise spoil the remainder for good.
  if (is_jump(dx) || is_jump(dy) || (dx == 0 && dy == 0)) return;
  const double whole_x = take_whole((*remainder)->x, dx);
  const double whole_y = take_whole((*remainder)->y, dy);
  if (whole_x == 0 && whole_y == 0) return;
  auto delta = MOUSE_DELTA.lock();
  delta->dx = saturating_add(delta->dx, whole_x);
  delta->dy = saturating_add(delta->dy, whole_y);
}

bool emit_mouse_delta(platform::App* app) {
  MouseDelta taken;
  {
    auto delta = MOUSE_DELTA.try_lock();
    // True here keeps the polling cycle alive, so the motion is looked for again one interval
    // later.
    if (!delta) return true;
    taken = **delta;
    **delta = MouseDelta{};
  }
  if (taken.dx == 0 && taken.dy == 0) return false;
  // The motion has already been taken, so without an application it is lost, yet the cycle goes
  // on.
  if (!app) return true;
  Json payload = Json::object();
  payload["dx"] = taken.dx;
  payload["dy"] = taken.dy;
  payload["atMs"] = ms_since_process_start();
  app->emit_event("mouse-delta", payload);
  return true;
}

// ---- the thread ----

namespace {

// Key events: injected ones pass on unmatched.
bool keyboard_hook_proc(const HookEvent& event) {
  if (event.injected) return false;
  return dispatch_hook_input(HookInput::keyboard(event.code), event.pressed, event.modifiers);
}

// Button events are matched (injected ones pass on unmatched); moves are measured and always
// passed on.
bool mouse_hook_proc(HookBackend& backend, const HookEvent& event) {
  if (event.kind == HookEvent::Kind::Motion) {
    measure_mouse_move(backend, event.injected, event.dx, event.dy);
    return false;
  }
  if (event.injected) return false;
  return dispatch_hook_input(HookInput::mouse(static_cast<std::uint8_t>(event.code)), event.pressed, event.modifiers);
}

class HookProcedures final : public HookSink {
 public:
  explicit HookProcedures(HookBackend& backend) : backend_(backend) {}
  bool on_hook_event(const HookEvent& event) override {
    return event.kind == HookEvent::Kind::Key ? keyboard_hook_proc(event) : mouse_hook_proc(backend_, event);
  }

 private:
  // Held by reference, so the backend has to outlive this object; both are used within
  // input_hook_thread.
  HookBackend& backend_;
};

}  // namespace

void input_hook_thread(HookBackend& backend, const std::atomic<bool>& stop) {
  if (!backend.start()) log_stderr("[input] could not install the low-level mouse hook");
  HookProcedures procedures(backend);
  bool keyboard_installed = false;
  // Remembers a failed install so that it is not retried and logged on each pass; turning the
  // wanted flag off clears it.
  bool keyboard_failed = false;
  std::uint64_t grabs_generation = 0;
  // Starts true so that the first pass publishes the inputs even if the generation is still 0.
  bool grabs_pending = true;
  std::vector<HookInput> swallow_inputs;
  // The motion cycle runs only while motion is being accumulated: while it does, the thread
  // takes the motion every INPUT_POLL_INTERVAL; otherwise it sleeps until input or a change of
  // the bindings wakes it.
  std::optional<Instant> next_cycle;

  while (!stop.load()) {
    if (!KEYBOARD_HOOK_WANTED.load()) {
      if (keyboard_installed) backend.remove_keyboard_hook();
      keyboard_installed = false;
      keyboard_failed = false;
    } else if (!keyboard_installed && !keyboard_failed) {
      if (backend.install_keyboard_hook()) {
        keyboard_installed = true;
      } else {
        log_stderr("[input] could not install the low-level keyboard hook");
        keyboard_failed = true;
      }
    }

    // Refresh what may be withheld when the table changed (a busy table: again in a moment).
    const auto generation = HOOK_TABLE_GENERATION.load();
    if (grabs_pending || generation != grabs_generation) {
      bool refreshed = false;
      if (auto state = HOOK_STATE.try_lock()) {
        swallow_inputs.clear();
        for (const auto& binding : (*state)->bindings)
          if (binding.swallow) swallow_inputs.push_back(binding.input);
        // This number was read before the table was locked, so a bump in between leaves an older
        // one here and leads to another refresh.
        grabs_generation = generation;
        grabs_pending = false;
        refreshed = true;
      }
      // Called after the table's lock is released, on a copy, so the backend's work does not keep
      // others from the table.
      if (refreshed) backend.set_swallow_inputs(swallow_inputs);
    }

    const auto now = instant_now();
    // With no cycle running, each wake checks for motion. Motion found at 0 ms sets the next check
    // for 8 ms; if nothing has gathered by then, the cycle ends.
    if (!next_cycle || now >= *next_cycle) {
      if (emit_mouse_delta(APP_HANDLE.get()))
        next_cycle = now + INPUT_POLL_INTERVAL;
      else
        next_cycle.reset();
    }
    // A table that was busy is tried again after one interval, not only at the next input.
    auto deadline = next_cycle;
    if (grabs_pending && !deadline) deadline = now + INPUT_POLL_INTERVAL;
    // Events are handled inside this call. Without a deadline it can wait indefinitely, so setting
    // stop has to be followed by a wake.
    backend.pump_until(deadline, procedures);
  }
}

}  // namespace tarn::input
