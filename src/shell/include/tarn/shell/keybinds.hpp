// The bindings record kept under "keybinds" in "settings.json".
#pragma once

#include <string>

namespace tarn::shell {

struct Keybinds {
  std::string push_to_talk;   // "pushToTalk"; binding texts, empty means unbound
  std::string push_to_mute;   // "pushToMute"
  std::string toggle_mic;     // "toggleMic"
  std::string toggle_deafen;  // "toggleDeafen"
  std::string toggle_hud = "F1";  // "toggleHud"
  bool capture_keybinds = true;   // "captureKeybinds"

  bool operator==(const Keybinds&) const = default;
};

}  // namespace tarn::shell
