// The running copy's answer to a later start: a non-modal notice that offers to open the HUD.
#pragma once

#include "tarn/platform/app.hpp"

namespace tarn::shell {

inline constexpr const char* kAlreadyRunningTitle = "Already running";
inline constexpr const char* kAlreadyRunningMessage = "Tarn Desktop Companion is already running.";
inline constexpr const char* kOpenHudButton = "Open HUD";
inline constexpr const char* kDismissButton = "Dismiss";

// Called on the main thread once per later start; returns at once. One notice is open at a time:
// while it is, a later start brings it to the front. "Open HUD" makes the HUD interactive (from
// the dialog's answer thread); anything else does nothing.
void on_second_instance(platform::AppHandle app);

}  // namespace tarn::shell
