// The update check: asks the service whether a newer version is offered. Informs only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tarn/platform/json.hpp"

namespace tarn::account {

struct UpdateInfo {
  bool available = false;
  std::string current_version;
  std::optional<std::string> version;
  std::optional<std::string> download_url;
  std::optional<std::string> notes;
};

// {"available","currentVersion","version","downloadUrl","notes"} in this order; none as null.
Json update_info_to_json(const UpdateInfo& info);

// Removes leading and trailing Unicode white space.
std::string trim_unicode_space(std::string_view text);

// Whether `remote` (leading lower-case "v"s removed) is a strictly greater semantic version than
// `current`; writes the "[updater] couldn't parse" lines and answers false when either fails.
bool offered_version_is_newer(std::string_view remote_trimmed, std::string_view current);

// Reads the updater answer of the service as `check_for_update` does.
UpdateInfo update_info_from_answer(const SortedJson& answer, std::string_view current_version);

// The whole check against the service (a new HTTP client of its own; no headers of ours).
UpdateInfo check_for_update_info();

}  // namespace tarn::account
