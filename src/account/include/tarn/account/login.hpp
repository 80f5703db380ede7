// Browser sign-in: `start_login` opens the service's sign-in page in the default browser and a
// small HTTP server on 127.0.0.1 waits for the browser to come back with the session token.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn/platform/app.hpp"
#include "tarn/platform/http_server.hpp"
#include "tarn/platform/locked.hpp"
#include "tarn/platform/result.hpp"

namespace tarn::account {

inline constexpr std::size_t LOGIN_STATE_LENGTH = 24;

// `PENDING_LOGIN`: the login URL of the sign-in under way, if any.
extern Locked<std::optional<std::string>> PENDING_LOGIN;

// `LOGIN_DEADLINE` and `LOGIN_RECV_TIMEOUT`; tests may shorten them.
struct LoginTimings {
  std::chrono::milliseconds deadline{300'000};
  std::chrono::milliseconds recv_timeout{1'000};
};
void set_login_timings(LoginTimings timings);
LoginTimings login_timings();

// `random_alphanumeric`: `length` characters of A-Z, a-z, 0-9 from the system's random source.
std::string random_alphanumeric(std::size_t length);
// Keeps A-Z a-z 0-9 - . _ ~ and writes every other byte as %XX (upper-case hex).
std::string percent_encode(std::string_view text);
// `url_query_pairs`: the query of a request target as form pairs ("+" is a blank, %XX decoded).
std::vector<std::pair<std::string, std::string>> url_query_pairs(std::string_view target);
// The service base URL + "/api/auth/desktop/start?redirect=" + encoded redirect + "&state=" + state.
std::string login_url(std::string_view base_url, std::uint16_t port, std::string_view state);

// The answer pages of the callback.
std::string_view login_success_page();
std::string_view login_failure_page();

// The connections the callback server takes at once; one more is closed as it arrives.
inline constexpr std::size_t kLoginMaxConnections = 64;

// The longest session token the callback takes.
inline constexpr std::size_t SESSION_TOKEN_MAX_LENGTH = 4096;
// True for a JWT-shaped token: three non-empty base64url parts joined by dots, at most
// SESSION_TOKEN_MAX_LENGTH characters.
bool well_formed_session_token(std::string_view token);

// `login_callback_server`: the body of the callback thread; the listener is closed when it returns.
// At exit its server is closed and the thread waited for a bounded time, before the state it uses
// is destroyed; a thread held up in a keyring call is left to the process's end and, when the call
// comes back, touches nothing that exit destroyed.
void login_callback_server(platform::HttpServer& listener, std::string expected_host, std::string expected_state,
                           platform::AppHandle app);

// Command (main thread): null, or the error text. Answers without waiting for the browser's
// opener: it rejects only when the opener cannot be started. A failure of the opener that comes
// after the answer is written on the error stream and sent to every window as LOGIN_FAILED_EVENT
// with the error text; the sign-in stays pending.
Status start_login(platform::App& app);
inline constexpr std::string_view LOGIN_FAILED_EVENT = "login-failed";

}  // namespace tarn::account
