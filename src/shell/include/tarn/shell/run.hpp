// Process entry and start-up.
#pragma once

#include "tarn/platform/app.hpp"

namespace tarn::shell {

// Builds and runs the application; never returns while the program runs.
int run();

// The setup step, once the event loop is ready (main thread).
Status setup_app(platform::App& app);

}  // namespace tarn::shell
