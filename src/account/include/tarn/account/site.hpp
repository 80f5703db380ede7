// Requests to the companion's web service with the player's session, and the helpers that the
// map synchronisation shares with them (client identification headers, status texts).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "tarn/account/services.hpp"
#include "tarn/platform/app.hpp"
#include "tarn/platform/http.hpp"
#include "tarn/platform/json.hpp"
#include "tarn/platform/result.hpp"

namespace tarn::account {

// The longest one JSON request to the service may take, answer included: a service that trickles
// its answer byte by byte cannot hold a request (and the worker waiting for it) for longer.
inline constexpr std::chrono::milliseconds kServiceRequestTimeout{20000};

// The largest answer body read from the service: a longer one is a bad response, described by
// kServiceAnswerTooLarge, and is never passed on.
inline constexpr std::size_t kServiceAnswerCap = 4 * 1024 * 1024;
inline constexpr std::string_view kServiceAnswerTooLarge = "the answer is larger than 4 MiB";

// "X-Client-App", "X-Client-Version", "X-Client-OS", in this order.
platform::HttpHeaders client_identification_headers();

// {status} of the diagnostics: "401 Unauthorized"; "<unknown status code>" for a code without a
// standard reason phrase.
std::string status_text(int status);

// The reader's one-line description of why `text` is not JSON ("" when it is).
std::string json_error_text(std::string_view text);

// A parsed service value with its object members in ascending name order (as `SortedJson` keeps
// them), as the program's own JSON type.
Json to_json(const SortedJson& value);

// `site_get`, `site_post`, `site_get_voice`: the service's JSON, or the error text. Blocking: run
// them on task-pool workers. `app` only serves to emit "auth-changed" after a 401.
Result<Json> site_get(platform::App& app, std::string_view path);
Result<Json> site_post(platform::App& app, std::string_view path, const SortedJson& body);
Json site_get_voice(platform::App& app, std::string_view path);

// Forgets which failures were written, so the next failure of every request is written again.
void forget_site_failures();

}  // namespace tarn::account
