/*
 * Converts key bindings between their struct and JSON, and keeps them and the list of open popups
 * in the settings store. Reading takes an object or an array and gives a full set or an error
 * text; when loading, such an error means the defaults. Setting saves first, then calls the
 * registered hook, then emits the change event, so a failed save reaches neither of the two. The
 * popup list is read, changed and written back as a whole.
 */
#include "tarn/shell/settings.hpp"

#include <array>
#include <cstdio>
#include <mutex>

namespace tarn::shell {

namespace {

// The members in declaration order: the order of the array form and of `get_keybinds`.
constexpr std::array<const char*, 6> kMemberNames = {"pushToTalk",   "pushToMute", "toggleMic",
                                                     "toggleDeafen", "toggleHud",  "captureKeybinds"};
// Counted from the front of kMemberNames: toggleHud and captureKeybinds may be missing and then
// keep the defaults of Keybinds.
constexpr std::size_t kRequiredMembers = 4;
// Must match the position of captureKeybinds in kMemberNames. It is the one boolean, and
// read_member relies on the lower indices being the five strings.
constexpr std::size_t kCaptureIndex = 5;

// How the JSON reader names a value it did not expect.
std::string describe_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + json_to_string(value) + "`";
    case Json::value_t::string: {
      std::string out = "string \"";
      // Read as unsigned char so that bytes from 0x80 up do not turn negative and pass for control
      // characters; they are copied unchanged, which keeps UTF-8 text whole.
      for (unsigned char c : value.get_ref<const std::string&>()) {
        switch (c) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          case '\0': out += "\\0"; break;
          default:
            if (c < 0x20 || c == 0x7f) {
              char escaped[12];
              std::snprintf(escaped, sizeof escaped, "\\u{%x}", c);
              out += escaped;
            } else {
              out += static_cast<char>(c);
            }
        }
      }
      return out + "\"";
    }
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// Reads member `index` from `value` into `out`.
Status read_member(std::size_t index, const Json& value, Keybinds& out) {
  if (index == kCaptureIndex) {
    if (!value.is_boolean()) return fail(invalid_type_text(value, "a boolean"));
    out.capture_keybinds = value.get<bool>();
    return ok();
  }
  if (!value.is_string()) return fail(invalid_type_text(value, "a string"));
  // Same order as the first five names in kMemberNames; a member moved there must move here too.
  std::string* fields[] = {&out.push_to_talk, &out.push_to_mute, &out.toggle_mic, &out.toggle_deafen,
                           &out.toggle_hud};
  *fields[index] = value.get<std::string>();
  return ok();
}

// Members with unknown names are skipped. A wrong type is reported before a missing member, and of
// several missing ones the first in declaration order is named: an empty object gives "missing
// field `pushToTalk`".
Result<Keybinds> from_object(const Json& object) {
  Keybinds out;
  std::array<bool, kMemberNames.size()> seen{};
  for (const auto& [name, member] : object.items()) {
    for (std::size_t i = 0; i < kMemberNames.size(); ++i) {
      if (name != kMemberNames[i]) continue;
      if (auto read = read_member(i, member, out); !read) return std::unexpected(read.error());
      seen[i] = true;
    }
  }
  for (std::size_t i = 0; i < kRequiredMembers; ++i)
    if (!seen[i]) return fail(std::string("missing field `") + kMemberNames[i] + "`");
  return out;
}

Result<Keybinds> from_array(const Json& array) {
  Keybinds out;
  const std::size_t length = array.size();
  // Elements are read before the length is judged, so a single number fails for its type and not
  // for the length. Four or five elements are enough, three or seven fail.
  for (std::size_t i = 0; i < kMemberNames.size() && i < length; ++i)
    if (auto read = read_member(i, array[i], out); !read) return std::unexpected(read.error());
  if (length < kRequiredMembers)
    return fail("invalid length " + std::to_string(length) + ", expected struct Keybinds with 6 elements");
  if (length > kMemberNames.size())
    return fail("invalid length " + std::to_string(length) + ", expected fewer elements in array");
  return out;
}

// Guards the hook returned by apply_hook. Both are function-local statics, so they are ready at
// the first call, whatever the order in which other statics start.
std::mutex& hook_mutex() {
  static std::mutex mutex;
  return mutex;
}

ApplyKeybindsHook& apply_hook() {
  static ApplyKeybindsHook hook;
  return hook;
}

// Folds a failed open and a null store into nullopt, for callers that carry on without settings
// and have no use for the error text.
std::optional<std::shared_ptr<platform::Store>> open_settings(platform::App& app) {
  auto store = app.store_open(kSettingsFile);
  if (!store || !*store) return std::nullopt;
  return *store;
}

}  // namespace

// For the number 5 where text was due: "invalid type: integer `5`, expected a string".
// dispatcher.cpp builds its argument errors from this too.
std::string invalid_type_text(const Json& value, std::string_view expected) {
  return "invalid type: " + describe_unexpected(value) + ", expected " + std::string(expected);
}

Result<Keybinds> keybinds_from_json(const Json& value) {
  if (value.is_object()) return from_object(value);
  if (value.is_array()) return from_array(value);
  return fail(invalid_type_text(value, "struct Keybinds"));
}

Json keybinds_to_json(const Keybinds& k) {
  return Json{{"pushToTalk", k.push_to_talk},     {"pushToMute", k.push_to_mute}, {"toggleMic", k.toggle_mic},
              {"toggleDeafen", k.toggle_deafen}, {"toggleHud", k.toggle_hud},     {"captureKeybinds", k.capture_keybinds}};
}

// The same members as in keybinds_to_json, listed alphabetically. from_object finds them by name,
// so either form can be read back.
Json keybinds_to_stored_json(const Keybinds& k) {
  return Json{{"captureKeybinds", k.capture_keybinds}, {"pushToMute", k.push_to_mute},
              {"pushToTalk", k.push_to_talk},          {"toggleDeafen", k.toggle_deafen},
              {"toggleHud", k.toggle_hud},             {"toggleMic", k.toggle_mic}};
}

Keybinds load_keybinds(platform::App& app) {
  auto store = open_settings(app);
  if (!store) return Keybinds{};
  auto stored = (*store)->get(kKeybindsKey);
  if (!stored) return Keybinds{};
  auto keybinds = keybinds_from_json(*stored);
  // One unreadable member discards the whole stored set; bindings are not mixed with defaults
  // here.
  return keybinds ? *keybinds : Keybinds{};
}

Json get_keybinds(platform::App& app) { return keybinds_to_json(load_keybinds(app)); }

void set_apply_keybinds_hook(ApplyKeybindsHook hook) {
  std::lock_guard lock(hook_mutex());
  apply_hook() = std::move(hook);
}

Status set_keybinds(platform::App& app, const Keybinds& keybinds) {
  // Opened directly and not through open_settings, because the caller is to get the store's own
  // error text.
  auto store = app.store_open(kSettingsFile);
  if (!store) return std::unexpected(store.error());
  if (!*store) return fail("settings store unavailable");
  (*store)->set(kKeybindsKey, keybinds_to_stored_json(keybinds));
  if (auto saved = (*store)->save(); !saved) return saved;

  // Copied under the lock and called after it is released, so a hook that itself calls
  // set_apply_keybinds_hook does not deadlock.
  ApplyKeybindsHook hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = apply_hook();
  }
  if (hook) hook(app, keybinds);
  // The event carries null; a listener has to read the new bindings itself.
  app.emit_event(kKeybindsChangedEvent, Json(nullptr));
  return ok();
}

std::vector<std::string> load_open_popups(platform::App& app) {
  std::vector<std::string> popups;
  auto store = open_settings(app);
  if (!store) return popups;
  auto stored = (*store)->get(kOpenPopupsKey);
  if (!stored || !stored->is_array()) return popups;
  // A single entry that is not a string makes the whole list count as empty.
  for (const auto& entry : *stored)
    if (!entry.is_string()) return {};
  // "debug" is the one label let through. set_popup_open starts from this result, so other stored
  // labels vanish at its next write.
  for (const auto& entry : *stored)
    if (entry.get_ref<const std::string&>() == "debug") popups.emplace_back("debug");
  return popups;
}

void set_popup_open(platform::App& app, std::string_view label, bool open) {
  auto store = open_settings(app);
  if (!store) return;
  std::vector<std::string> popups = load_open_popups(app);
  // Removed before it is added again, so opening a popup twice leaves one entry.
  std::erase(popups, std::string(label));
  if (open) popups.emplace_back(label);
  Json list = Json::array();
  for (auto& popup : popups) list.push_back(std::move(popup));
  (*store)->set(kOpenPopupsKey, std::move(list));
  (void)(*store)->save();
}

}  // namespace tarn::shell
