/*
 * Asks the service which version it offers and reports whether that is newer than the running one.
 * check_for_update_info fetches the answer without a session token, update_info_from_answer picks
 * out the usable members, and offered_version_is_newer compares the versions. A failed fetch or
 * unreadable answer is logged and ends in not_available, so callers get an UpdateInfo rather than
 * an error.
 */
#include "tarn/account/update.hpp"

#include "tarn/account/build_info.hpp"
#include "tarn/account/services.hpp"
#include "tarn/account/site.hpp"
#include "tarn/platform/log.hpp"
#include "tarn/platform/semver.hpp"

namespace tarn::account {

namespace {

constexpr std::string_view kUpdaterPath = "/api/desktop/updater";

bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Decodes the UTF-8 character at `i` (the text is valid UTF-8, as JSON texts are).
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The leading bits of the first byte give the length: 0xC2 starts two bytes, 0xE3 three, and
  // what remains is taken as four.
  len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
  // A sequence cut off by the end of the text counts as a single byte, so the loop below never
  // reads past the end.
  if (i + len > s.size()) {
    len = 1;
    return c;
  }
  // Masks off the length bits, then adds six bits per following byte: E3 80 80 gives 0x3, then
  // 0xC0, then 0x3000, the ideographic space.
  std::uint32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// Build metadata ranks a version above the same version without it; two are compared by their
// identifiers (numeric ones by value and below alphanumeric ones).
int compare_build(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? -1 : 1);
  // Cuts the first identifier off `s`, which is left empty after the last one.
  auto next = [](std::string_view& s) {
    auto dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    return part;
  };
  auto digits = [](std::string_view s) {
    for (char c : s)
      if (c < '0' || c > '9') return false;
    return !s.empty();
  };
  bool more_a = true, more_b = true;
  while (more_a && more_b) {
    std::string_view x = next(a), y = next(b);
    bool dx = digits(x), dy = digits(y);
    if (dx && dy) {
      // Compared as text without leading zeros, so no number is too long: "10" beats "9" by
      // length, and equal lengths compare digit by digit. An identifier of zeros becomes empty and
      // ranks lowest.
      std::string_view tx = x.substr(std::min(x.find_first_not_of('0'), x.size()));
      std::string_view ty = y.substr(std::min(y.find_first_not_of('0'), y.size()));
      if (tx.size() != ty.size()) return tx.size() < ty.size() ? -1 : 1;
      if (int c = tx.compare(ty); c != 0) return c < 0 ? -1 : 1;
      // Equal values are told apart by their leading zeros: "01" ranks above "1".
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    } else if (dx != dy) {
      return dx ? -1 : 1;
    } else if (int c = x.compare(y); c != 0) {
      return c < 0 ? -1 : 1;
    }
    more_a = !a.empty();
    more_b = !b.empty();
  }
  // All shared identifiers were equal, so the longer list wins: "1.2" ranks above "1".
  return more_a == more_b ? 0 : (more_a ? 1 : -1);
}

// Fills in only the running version and leaves the other members at their defaults.
UpdateInfo not_available(std::string_view current) {
  UpdateInfo info;
  info.current_version = std::string(current);
  return info;
}

}  // namespace

// An unset optional is written as null instead of being left out, so the keys are the same for
// every result.
Json update_info_to_json(const UpdateInfo& info) {
  auto optional = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json out = Json::object();
  out["available"] = info.available;
  out["currentVersion"] = info.current_version;
  out["version"] = optional(info.version);
  out["downloadUrl"] = optional(info.download_url);
  out["notes"] = optional(info.notes);
  return out;
}

std::string trim_unicode_space(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    std::size_t len = 0;
    if (!is_unicode_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  while (end > begin) {
    // Steps back over continuation bytes (binary 10xxxxxx) to the first byte of the last
    // character, since decode_at must start there.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t len = 0;
    if (!is_unicode_space(decode_at(text, start, len))) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

// A version that does not parse, on either side, is logged and counts as not newer. Leading "v"
// letters are dropped first, so "v1.4.0" is read as "1.4.0".
bool offered_version_is_newer(std::string_view remote_trimmed, std::string_view current) {
  std::string_view remote = remote_trimmed;
  while (remote.starts_with('v')) remote.remove_prefix(1);
  auto own = semver_parse(current);
  auto offered = semver_parse(remote);
  if (!own) log_stderr("[updater] couldn't parse own version '" + std::string(current) + "'");
  if (!offered) log_stderr("[updater] couldn't parse remote version '" + std::string(remote_trimmed) + "'");
  if (!own || !offered) return false;
  auto order = *offered <=> *own;
  // Build metadata decides only between versions that otherwise compare equal; identical versions
  // are not newer.
  if (order != 0) return order > 0;
  return compare_build(offered->build, own->build) > 0;
}

// A member of the wrong type is treated like a missing one.
UpdateInfo update_info_from_answer(const SortedJson& answer, std::string_view current_version) {
  UpdateInfo info = not_available(current_version);
  if (!answer.is_object()) return info;
  auto member = [&](const char* name) -> const SortedJson* {
    auto it = answer.find(name);
    return it == answer.end() ? nullptr : &*it;
  };
  const SortedJson* configured = member("configured");
  // Only a real boolean true counts; the string "true" or the number 1 leaves the rest of the
  // answer unread.
  if (!configured || !configured->is_boolean() || !configured->get<bool>()) return info;

  const SortedJson* version = member("version");
  std::string offered = (version && version->is_string()) ? trim_unicode_space(version->get<std::string>()) : "";
  if (!offered.empty()) info.version = offered;

  if (const SortedJson* url = member("downloadUrl"); url && url->is_string()) {
    const auto& text = url->get_ref<const std::string&>();
    // The comparison is case-sensitive. Any other non-empty URL is logged without its text and
    // leaves download_url unset.
    if (text.starts_with("https://")) {
      info.download_url = text;
    } else if (!text.empty()) {
      log_stderr("[updater] ignoring non-https download URL");
    }
  }
  if (const SortedJson* notes = member("notes"); notes && notes->is_string() && !notes->get_ref<const std::string&>().empty())
    info.notes = notes->get<std::string>();

  // Decided by the version alone; the URL and the notes play no part.
  info.available = offered_version_is_newer(offered, current_version);
  return info;
}

UpdateInfo check_for_update_info() {
  const std::string current(app_version());
  platform::HttpRequest request;
  request.method = "GET";
  request.url = service_base_url() + std::string(kUpdaterPath);
  request.timeout = kServiceRequestTimeout;

  bool head_seen = false;
  bool too_large = false;
  int status = 0;
  std::string body;
  platform::HttpStream stream;
  stream.on_head = [&](const platform::HttpResponse& head) {
    head_seen = true;
    status = head.status;
    return status >= 200 && status <= 299;
  };
  stream.on_chunk = [&](std::string_view chunk) {
    if (body.size() + chunk.size() > kServiceAnswerCap) {
      // Kept as a flag so that the log can name the size as the reason, whatever error the stopped
      // transfer returns.
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto response = new_http_client()->execute(request, &stream);
  // A client that answers without calling on_head: its whole body is taken, then held to the same
  // cap.
  if (response && !head_seen) {
    head_seen = true;
    status = response->status;
    body = response->body;
    too_large = body.size() > kServiceAnswerCap;
  }
  if (!head_seen) {
    log_stderr("[updater] GET /api/desktop/updater failed: " + (response ? std::string() : response.error()));
    return not_available(current);
  }
  if (status < 200 || status > 299) {
    log_stderr("[updater] GET /api/desktop/updater -> HTTP " + status_text(status));
    return not_available(current);
  }
  std::optional<SortedJson> value;
  std::string err;
  // The body is parsed only when it is within the cap and the transfer ended well; otherwise
  // `value` stays empty and `err` says why.
  if (too_large) {
    err = std::string(kServiceAnswerTooLarge);
  } else if (!response) {
    err = response.error();
  } else if (!(value = json_from_slice<SortedJson>(body))) {
    err = json_error_text(body);
  }
  if (!value) {
    log_stderr("[updater] non-JSON updater response: " + err);
    return not_available(current);
  }
  return update_info_from_answer(*value, current);
}

}  // namespace tarn::account
