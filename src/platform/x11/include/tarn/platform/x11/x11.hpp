// The X11 backends of global input.
#pragma once

#include <memory>

#include "tarn/input/hook.hpp"
#include "tarn/platform/shortcut.hpp"

namespace tarn::platform::x11 {

// Global hotkeys on the running QGuiApplication's own XCB connection: key grabs on the root
// window, the handler called on the main thread. Create it, register and unregister on the main
// thread, after the QGuiApplication exists. Outside X11 it refuses every registration.
std::unique_ptr<GlobalShortcuts> make_global_shortcuts();

// The hook thread's backend: it opens its own connection (to $DISPLAY) in start(), on the hook
// thread. `display` overrides $DISPLAY when not empty.
std::unique_ptr<input::HookBackend> make_hook_backend(const char* display = nullptr);

}  // namespace tarn::platform::x11
