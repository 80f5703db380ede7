// The program's own settings in "settings.json": the keybinds record and the popups to reopen.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/platform/app.hpp"
#include "tarn/platform/json.hpp"
#include "tarn/platform/result.hpp"
#include "tarn/shell/keybinds.hpp"

namespace tarn::shell {

inline constexpr const char* kSettingsFile = "settings.json";
inline constexpr const char* kKeybindsKey = "keybinds";
inline constexpr const char* kOpenPopupsKey = "openPopups";
inline constexpr const char* kKeybindsChangedEvent = "keybinds-changed";

// Reads a `Keybinds` value from an object (members by name) or an array (members by position).
// The error is the JSON reader's message, e.g. "missing field `pushToTalk`" or
// "invalid type: null, expected a string". Used for the stored value and the command argument.
Result<Keybinds> keybinds_from_json(const Json& value);

// The JSON reader's text for a value of the wrong type, e.g. "invalid type: integer `5`, expected a
// string". Shared by every argument the command dispatcher decodes.
std::string invalid_type_text(const Json& value, std::string_view expected);

// The record as `get_keybinds` answers it: members in declaration order.
Json keybinds_to_json(const Keybinds& keybinds);
// The record as it is stored: members in ascending order of their names.
Json keybinds_to_stored_json(const Keybinds& keybinds);

// The stored record, or the defaults when there is none or it is invalid. Never fails.
Keybinds load_keybinds(platform::App& app);

// Command: the record `load_keybinds` gives, as a JSON object.
Json get_keybinds(platform::App& app);

// Puts a new record in force: applies the keybinds (the input subsystem registers how).
using ApplyKeybindsHook = std::function<void(platform::App&, const Keybinds&)>;
void set_apply_keybinds_hook(ApplyKeybindsHook hook);

// Command: stores and saves the record, then applies it and announces "keybinds-changed".
// A failed save rejects with the store's error and applies nothing, but the record stays in the
// store's memory (and is written by the store's next successful save).
Status set_keybinds(platform::App& app, const Keybinds& keybinds);

// The stored "openPopups" entries that are exactly "debug", in order; empty for a wrong shape.
std::vector<std::string> load_open_popups(platform::App& app);

// Records whether the popup `label` is open; store errors are ignored.
void set_popup_open(platform::App& app, std::string_view label, bool open);

}  // namespace tarn::shell
