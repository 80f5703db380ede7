#include "tarn/shell/wiring.hpp"

namespace tarn::shell {

std::vector<CommandEntry> wired_commands() { return {}; }

Result<Keybinds> decode_keybinds_arg(const Json&) { return fail("keybinds are not read yet"); }

}  // namespace tarn::shell
