// Commands of the other subsystems, added to the dispatcher's table as they are wired in.
#pragma once

#include <vector>

#include "tarn/shell/dispatcher.hpp"

namespace tarn::shell {

std::vector<CommandEntry> wired_commands();
Result<Keybinds> decode_keybinds_arg(const Json& value);

}  // namespace tarn::shell
