// Process entry and start-up.
#pragma once

namespace tarn::shell {

// Builds and runs the application; returns the exit code when the event loop ends.
int run();

}  // namespace tarn::shell
