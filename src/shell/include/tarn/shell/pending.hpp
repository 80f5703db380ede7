// Interim declarations of start-up steps whose subsystems are landing.
#pragma once

#include <memory>

#include "tarn/input/hook.hpp"
#include "tarn/platform/shortcut.hpp"

namespace tarn::shell {

std::unique_ptr<platform::GlobalShortcuts> make_global_shortcuts_service();
std::unique_ptr<input::HookBackend> make_hook_backend();

}  // namespace tarn::shell
