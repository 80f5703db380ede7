// The hook thread "global-input-hook": matching key and button events against HOOK_STATE and
// measuring mouse motion while the game is in front with its cursor hidden.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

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
};

class HookSink {
 public:
  virtual ~HookSink() = default;
  // Answers whether the event is withheld from every other program (only grabbed inputs can be).
  virtual bool on_hook_event(const HookEvent& event) = 0;
};

// What the hook thread needs from the windowing system. Every call is made on the hook thread.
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
  // Delivers pending events to `sink` as they arrive, until `deadline`.
  virtual void pump_until(Instant deadline, HookSink& sink) = 0;

  virtual std::optional<platform::NativeWindow> foreground_window() = 0;
  // Full path of the executable of the process owning `window`; nullopt when unknown.
  virtual std::optional<std::string> window_process_image(platform::NativeWindow window) = 0;
  // Whether the cursor shows; nullopt when the query fails.
  virtual std::optional<bool> cursor_showing() = 0;
  // The cursor's position on the screen (physical pixels); nullopt when the query fails.
  virtual std::optional<std::array<std::int32_t, 2>> cursor_position() = 0;
};

struct MouseDelta {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
};

struct CursorPoint {
  bool valid = false;
  std::int32_t x = 0;
  std::int32_t y = 0;
};

struct ForegroundCache {
  std::optional<platform::NativeWindow> window;
  bool is_game = false;
  std::optional<Instant> checked_at;
};

// Touched only on the hook thread; under locks all the same.
inline Locked<MouseDelta> MOUSE_DELTA;
inline Locked<CursorPoint> LAST_CURSOR_POINT;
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

// Whether `window`'s process file name contains the game marker; cached for FOREGROUND_CACHE_TTL.
bool is_game_window(HookBackend& backend, platform::NativeWindow window, Instant now);
bool is_game_image(std::string_view path);

// One mouse move: accumulates the step into MOUSE_DELTA while the game is in front with its
// cursor hidden, else resets the measurement.
void measure_mouse_move(HookBackend& backend, bool injected);

// Takes and clears MOUSE_DELTA (nothing when its lock is busy); emits "mouse-delta" when non-zero.
void emit_mouse_delta(platform::App* app);

// Body of "global-input-hook".
[[noreturn]] void input_hook_thread(HookBackend& backend);

}  // namespace tarn::input
