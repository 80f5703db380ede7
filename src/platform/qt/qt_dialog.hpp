// Non-modal message dialogs with two buttons (OK and cancel roles).
#pragma once

#include <functional>

#include "tarn/platform/app.hpp"

namespace tarn::platform::qt {

// Shows the dialog and returns at once (main thread). `on_answer` receives true only when the OK
// button was chosen (false for the cancel button, Escape or the close box) and runs on a thread of
// its own, so it may wait without holding up the event loop.
void show_qt_message_dialog(const DialogSpec& spec, std::function<void(bool)> on_answer);

}  // namespace tarn::platform::qt
