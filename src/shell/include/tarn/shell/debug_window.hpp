// The voice-debug window "debug": an ordinary framed window showing the voice client's
// diagnostics, reopened at the next start while "openPopups" names it.
#pragma once

#include <string>
#include <string_view>

#include "tarn/platform/app.hpp"
#include "tarn/platform/result.hpp"
#include "tarn/platform/window.hpp"

namespace tarn::shell {

inline constexpr const char* kDebugLabel = "debug";
inline constexpr const char* kDebugTitle = "Tarn Desktop Companion \u2014 Voice Debug";
inline constexpr platform::LogicalSize kDebugWindowSize{380, 700};     // DEBUG_WINDOW_SIZE
inline constexpr platform::LogicalSize kDebugWindowMinSize{280, 320};  // DEBUG_WINDOW_MIN_SIZE

platform::WindowSpec debug_window_spec();

// Shows and focuses the window `label`; false when there is none.
bool focus_window(platform::App& app, std::string_view label);

// Brings the window forward when it exists; otherwise builds it (on the main thread: call this from
// a task, not from the main thread itself), records it in "openPopups" and watches for its end.
Status show_debug_window(platform::App& app);

// Command (runs as a task): show_debug_window; a build error rejects with its text.
Status open_debug_window(platform::App& app);

// Start-up task for one stored popup label: only "debug" opens anything; the outcome is ignored.
void restore_debug_popup(platform::AppHandle app, const std::string& label);

// The window's handler: once it is destroyed, "debug" leaves "openPopups".
void on_debug_window_event(platform::App& app, platform::WindowEvent& event);

}  // namespace tarn::shell
