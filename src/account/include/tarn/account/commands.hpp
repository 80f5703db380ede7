// The account and service commands, as the dispatcher calls them. All may run on task-pool
// workers except those marked "main thread".
#pragma once

#include <string>

#include "tarn/platform/app.hpp"
#include "tarn/platform/json.hpp"
#include "tarn/platform/result.hpp"

namespace tarn::account {

void logout(platform::App& app);         // main thread
Json auth_status();                      // main thread: AuthStatus
Status start_login(platform::App& app);  // main thread

// Resolve with the service's answer or their placeholder; never fail.
Json map_live(platform::App& app);
Json voice_token(platform::App& app);
Json voice_debug(platform::App& app);
Json voice_positions(platform::App& app);
Json map_prime_zones(platform::App& app);
Json dinosaur_live(platform::App& app);

// The service's answer, or the error text to reject with.
Result<Json> map_annotations(platform::App& app);  // fetched once per page: a failure is retried
Result<Json> friends_list(platform::App& app);
Result<Json> friends_search(platform::App& app, const std::string& q);
Result<Json> friends_request(platform::App& app, const std::string& target_user_id);
Result<Json> friends_respond(platform::App& app, const std::string& request_id, bool accept);
Result<Json> friends_remove(platform::App& app, const std::string& friend_user_id);
Result<Json> teleport_request(platform::App& app, const std::string& target_user_id);
Result<Json> teleport_respond(platform::App& app, const std::string& request_id, bool accept);
Result<Json> teleport_withdraw(platform::App& app, const std::string& request_id);

Json check_for_update(platform::App& app);  // UpdateInfo

// The live-map sample time on the process clock (exposed for tests): the answer's
// "sampledAtEpochMs" is replaced by "sampledAtMs".
Json live_map_with_process_time(Json answer, std::uint64_t mono_mid, std::uint64_t wall_mid);

}  // namespace tarn::account
