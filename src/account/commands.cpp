/*
 * Turns the program's account, map, voice, friends and teleport commands into requests to the
 * site. Reads that feed a display mostly answer with plain JSON and put a placeholder in place of
 * a failure, while the friends and teleport commands hand the failure back to the caller as a
 * Result. The live map gets one more step: its sample time is moved from the wall clock to the
 * process's own clock.
 */
#include "tarn/account/commands.hpp"

#include "tarn/account/site.hpp"
#include "tarn/account/update.hpp"
#include "tarn/platform/clock.hpp"

namespace tarn::account {

namespace {

// Five minutes, inclusive: a sample time further than this from the local wall clock is not used.
constexpr std::uint64_t kLiveSampleWindowMs = 300'000;

Json placeholder(std::initializer_list<std::pair<const char*, Json>> members) {
  Json out = Json::object();
  for (const auto& [key, value] : members) out[key] = value;
  return out;
}

template <class... Members>
SortedJson body(Members&&... members) {
  SortedJson out = SortedJson::object();
  (out.emplace(members.first, members.second), ...);
  return out;
}

// Drops the error text, so the caller cannot tell a failed request from a real answer equal to the
// fallback.
Json get_or(platform::App& app, std::string_view path, Json fallback) {
  auto value = site_get(app, path);
  return value ? std::move(*value) : std::move(fallback);
}

// A clock before 1970 becomes 0 instead of wrapping to a huge unsigned value.
std::uint64_t wall_ms() {
  auto now = system_time_unix_ms();
  return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

// Adds half the gap to a, so the sum cannot overflow; if b is not later than a, the result is a.
std::uint64_t midpoint(std::uint64_t a, std::uint64_t b) { return a + (b > a ? (b - a) / 2 : 0); }

}  // namespace

// Shifts the sample time by its distance from the wall clock: with mono_mid 10,000, wall_mid
// 1,000,000 and a sample at 998,500, the distance is 1,500 and the result 8,500. A missing,
// negative, non-integer or too distant sample time gives mono_mid itself. Answers that are not
// objects pass through untouched.
Json live_map_with_process_time(Json answer, std::uint64_t mono_mid, std::uint64_t wall_mid) {
  if (!answer.is_object()) return answer;
  std::optional<std::uint64_t> sampled;
  if (auto it = answer.find("sampledAtEpochMs"); it != answer.end()) {
    if (it->is_number_unsigned()) {
      sampled = it->get<std::uint64_t>();
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      sampled = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
    answer.erase(it);
  }
  std::uint64_t at = mono_mid;
  if (sampled) {
    std::uint64_t s = *sampled;
    std::uint64_t distance = s > wall_mid ? s - wall_mid : wall_mid - s;
    if (distance <= kLiveSampleWindowMs) {
      if (s >= wall_mid) {
        at = mono_mid + distance;
      } else {
        // A sample older than the process start stops at 0, as the subtraction would wrap.
        at = mono_mid >= distance ? mono_mid - distance : 0;
      }
    }
  }
  // Keep the members in name order.
  SortedJson sorted = SortedJson::object();
  // Only the names go through the sorted object; the values are moved over from the answer
  // afterwards. A sampledAtMs already in the answer is replaced by the computed one.
  for (auto& [key, value] : answer.items()) sorted[key] = nullptr;
  sorted["sampledAtMs"] = at;
  Json out = Json::object();
  for (auto& [key, unused] : sorted.items()) {
    (void)unused;
    out[key] = key == "sampledAtMs" ? Json(at) : std::move(answer[key]);
  }
  return out;
}

// Reads both clocks before and after the request and takes the midpoints, so the two reference
// times describe the same moment, about halfway through the round trip. A failure still yields
// inGame and markers, with the error text beside them.
Json map_live(platform::App& app) {
  const std::uint64_t mono0 = ms_since_process_start();
  const std::uint64_t wall0 = wall_ms();
  auto value = site_get(app, "/api/desktop/live");
  if (!value) return placeholder({{"error", value.error()}, {"inGame", false}, {"markers", Json::array()}});
  const std::uint64_t mono1 = ms_since_process_start();
  const std::uint64_t wall1 = wall_ms();
  return live_map_with_process_time(std::move(*value), midpoint(mono0, mono1), midpoint(wall0, wall1));
}

Json voice_token(platform::App& app) { return site_get_voice(app, "/api/voice/token"); }
Json voice_debug(platform::App& app) { return site_get_voice(app, "/api/voice/debug"); }
Json voice_positions(platform::App& app) { return site_get_voice(app, "/api/voice/positions"); }

Json map_prime_zones(platform::App& app) {
  return get_or(app, "/api/map/prime-zones", placeholder({{"zones", Json::array()}}));
}

Result<Json> map_annotations(platform::App& app) { return site_get(app, "/api/map/annotations"); }

// The fallback carries a poll interval of 2,000 ms and an unknown status, so a failed read keeps
// these members present.
Json dinosaur_live(platform::App& app) {
  return get_or(app, "/api/desktop/dinosaurs/live",
                placeholder({{"lastSyncedAt", nullptr}, {"pollMs", 2000}, {"status", "unknown"}, {"vitals", nullptr}}));
}

Result<Json> friends_list(platform::App& app) { return site_get(app, "/api/desktop/friends"); }

Result<Json> friends_search(platform::App& app, const std::string& q) {
  return site_post(app, "/api/desktop/friends/search", body(std::pair{"q", q}));
}

Result<Json> friends_request(platform::App& app, const std::string& target_user_id) {
  return site_post(app, "/api/desktop/friends/request", body(std::pair{"targetUserId", target_user_id}));
}

Result<Json> friends_respond(platform::App& app, const std::string& request_id, bool accept) {
  return site_post(app, "/api/desktop/friends/respond", body(std::pair{"requestId", request_id}, std::pair{"accept", accept}));
}

Result<Json> friends_remove(platform::App& app, const std::string& friend_user_id) {
  return site_post(app, "/api/desktop/friends/remove", body(std::pair{"friendUserId", friend_user_id}));
}

Result<Json> teleport_request(platform::App& app, const std::string& target_user_id) {
  return site_post(app, "/api/desktop/teleport/request", body(std::pair{"targetUserId", target_user_id}));
}

Result<Json> teleport_respond(platform::App& app, const std::string& request_id, bool accept) {
  return site_post(app, "/api/desktop/teleport/respond", body(std::pair{"requestId", request_id}, std::pair{"accept", accept}));
}

Result<Json> teleport_withdraw(platform::App& app, const std::string& request_id) {
  return site_post(app, "/api/desktop/teleport/withdraw", body(std::pair{"requestId", request_id}));
}

Json check_for_update(platform::App&) { return update_info_to_json(check_for_update_info()); }

}  // namespace tarn::account
