// The hook thread "global-input-hook": matching key and button events against HOOK_STATE and
// measuring mouse motion while the game is in front with its cursor hidden.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tarn/input/actions.hpp"
#include "tarn/input/keybinds.hpp"
#include "tarn/platform/clock.hpp"
#include "tarn/platform/locked.hpp"
#include "tarn/platform/window.hpp"

namespace tarn::input {

inline constexpr std::chrono::milliseconds INPUT_POLL_INTERVAL{8};
inline constexpr std::chrono::milliseconds FOREGROUND_CACHE_TTL{100};
inline constexpr std::int32_t MOUSE_JUMP_LIMIT = 251;
inline constexpr std::string_view kGameMarker = "theisle";

// One raw input event as the windowing system reports it.
struct HookEvent {
  enum class Kind : std::uint8_t { Key, Button, Motion };
  Kind kind = Kind::Motion;
  bool pressed = false;        // Key, Button
  bool injected = false;       // made by software (a synthetic input device)
  std::uint32_t code = 0;      // Key: Windows virtual-key code; Button: button index
  std::uint8_t modifiers = 0;  // Key, Button: the modifier set held at the event
  // Motion: the device's own step in screen pixels (what the pointer would move by, whether or not
  // a program warps it afterwards); fractions are kept.
  double dx = 0;
  double dy = 0;
};

class HookSink {
 public:
  virtual ~HookSink() = default;
  // Answers whether the event is withheld from every other program (only grabbed inputs can be).
  virtual bool on_hook_event(const HookEvent& event) = 0;
};

// What the hook thread needs from the windowing system. Every call is made on the hook thread,
// except wake().
class HookBackend {
 public:
  virtual ~HookBackend() = default;
  // Connects and starts delivering button and motion events; false when that is impossible.
  virtual bool start() = 0;
  // Key events on or off; installing answers false when it fails.
  virtual bool install_keyboard_hook() = 0;
  virtual void remove_keyboard_hook() = 0;
  // The inputs that may have to be withheld from other programs (hook bindings that swallow).
  virtual void set_swallow_inputs(std::span<const HookInput> inputs) = 0;
  // Delivers pending events to `sink` as they arrive. With a deadline it returns at the deadline;
  // without one it waits as long as nothing happens and returns once it delivered some events.
  // Either way it returns early after wake().
  virtual void pump_until(std::optional<Instant> deadline, HookSink& sink) = 0;
  // Makes the pump return soon; callable from any thread.
  virtual void wake() = 0;

  virtual std::optional<platform::NativeWindow> foreground_window() = 0;
  // The names the program owning `window` goes by, as far as they can be read: the full path of
  // its executable, the first argument of its command line (under Wine or Proton: the Windows
  // executable it runs) and the window's class names. Empty when none can be read.
  virtual std::vector<std::string> window_program_names(platform::NativeWindow window) = 0;
  // Whether the cursor shows; nullopt when the query fails.
  virtual std::optional<bool> cursor_showing() = 0;
};

struct MouseDelta {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
};

// The part of a pixel moved but not yet counted, per axis; cleared when measuring stops.
struct MotionRemainder {
  double x = 0;
  double y = 0;
};

struct ForegroundCache {
  std::optional<platform::NativeWindow> window;
  bool is_game = false;
  std::optional<Instant> checked_at;
};

// Touched only on the hook thread; under locks all the same.
inline Locked<MouseDelta> MOUSE_DELTA;
inline Locked<MotionRemainder> MOTION_REMAINDER;
inline Locked<ForegroundCache> FOREGROUND_CACHE;

// Up to one fired action per binding.
struct FiredActions {
  std::array<InputAction, 5> items;
  std::size_t count = 0;
  void push(const std::string& action, bool pressed) {
    if (count < items.size()) items[count++] = InputAction{action, pressed};
  }
};

// Matches one input against `state`: appends what fires to `fired` and answers swallow.
bool match_hook_input(HookState& state, const HookInput& input, bool pressed, std::uint8_t held_modifiers,
                      bool hud_interactive, FiredActions& fired);

// The hook path for one key or button event: tries the HUD record and HOOK_STATE (busy means not
// interactive and no match), sends what fires on ACTION_SENDER, answers swallow.
bool dispatch_hook_input(const HookInput& input, bool pressed, std::uint8_t held_modifiers);

// Whether one of the names of `window`'s program contains the game marker; cached for
// FOREGROUND_CACHE_TTL.
bool is_game_window(HookBackend& backend, platform::NativeWindow window, Instant now);
// The marker rule for one name: its part after the last backslash or slash, lower-cased (ASCII),
// contains the marker.
bool is_game_image(std::string_view name);

// One mouse move of (dx, dy) pixels: accumulates it into MOUSE_DELTA while the game is in front
// with its cursor hidden, else resets the measurement.
void measure_mouse_move(HookBackend& backend, bool injected, double dx, double dy);

// Takes and clears MOUSE_DELTA (nothing when its lock is busy); emits "mouse-delta" when non-zero.
// Answers whether there was motion (or its lock was busy, so there may be).
bool emit_mouse_delta(platform::App* app);

// Body of "global-input-hook"; returns once `stop` is set (and the backend woken).
void input_hook_thread(HookBackend& backend, const std::atomic<bool>& stop);

}  // namespace tarn::input
