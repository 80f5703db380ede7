// Interim start-up steps, replaced as their subsystems land.
#include "tarn/shell/pending.hpp"

namespace tarn::shell {

std::unique_ptr<platform::GlobalShortcuts> make_global_shortcuts_service() { return nullptr; }
std::unique_ptr<input::HookBackend> make_hook_backend() { return nullptr; }

}  // namespace tarn::shell
