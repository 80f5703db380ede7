// The player's session token: kept only in the credential store (service = the application
// identifier, account "session-token"), never logged or shown.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tarn/platform/app.hpp"
#include "tarn/platform/json.hpp"
#include "tarn/platform/result.hpp"

namespace tarn::account {

inline constexpr std::string_view kSessionTokenAccount = "session-token";

// `TOKEN_LOCK`: serialises saving, forgetting and deleting the token in the credential store.
// Reading the token never takes it.
extern std::mutex& TOKEN_LOCK;

// How long a caller waits for the credential store's first answer before it counts as signed out.
inline constexpr std::chrono::milliseconds kTokenReadDeadline{1000};

// `load_session_token`: the token; none when there is none or the store cannot be read. The store
// is read once; from then on the token held in memory answers, replaced or forgotten only by
// `save_session_token`, `logout` and `forget_rejected_token`, which write the store as well. Takes
// no lock: while one of those waits on the store, the token from before it answers. The read runs
// on a thread of its own, one at a time: a caller waits for it at most `kTokenReadDeadline` and
// gets none past it; a token that the read finds after a caller got none is announced with
// "auth-changed" (to the application given to `begin_session_token_read`).
std::optional<std::string> load_session_token();
// Starts reading the store now (at start-up, before the page asks) and names the application that
// hears "auth-changed" for a read that ends past its callers' deadline.
void begin_session_token_read(platform::AppHandle app);
// `save_session_token`: stores (replaces) the token; the store's description on failure.
Status save_session_token(std::string_view token);
// `forget_rejected_token`: after a 401, deletes the stored token only when it is still the one
// that was sent, and then emits "auth-changed".
void forget_rejected_token(platform::App& app, std::string_view sent_token);
// Drops the token held in memory: the next read asks the credential store (a replaced store).
void reload_session_token();

// `base64url_decode` (RFC 4648 section 5, no padding; non-zero leftover bits fail).
std::optional<std::string> base64url_decode(std::string_view text);
// The Steam ID that the token's payload names, if it can be read.
std::optional<std::string> steam_id_from_token(std::string_view token);

// Commands.
void logout(platform::App& app);
Json auth_status();

}  // namespace tarn::account
