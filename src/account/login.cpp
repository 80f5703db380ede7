#include "tarn/account/login.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "tarn/account/services.hpp"
#include "tarn/account/token.hpp"
#include "tarn/platform/log.hpp"
#include "tarn/platform/text.hpp"

namespace tarn::account {

Locked<std::optional<std::string>> PENDING_LOGIN;

namespace {

std::mutex timings_mutex;
LoginTimings timings_value;


const std::string kPageStyle =
    "<style>body{background:#0a130e;color:#ece2c9;font-family:system-ui,sans-serif;display:grid;place-items:center;"
    "height:100vh;margin:0}div{text-align:center}</style>";

const std::string kSuccessPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Signed in</title><meta name=\"referrer\" "
    "content=\"no-referrer\">" +
    kPageStyle +
    "</head><body><div><h2 style=\"color:#f2ca77\">You're signed in</h2><p>You can close this tab and return to the "
    "Tarn Desktop Companion.</p></div><script>try{history.replaceState(null,\"\",\"/callback\")}catch(e){}</script>"
    "</body></html>";

const std::string kFailurePage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Login failed</title>" + kPageStyle +
    "</head><body><div><h2 style=\"color:#dd7a3e\">Login failed</h2><p>Something went wrong. Return to the app and try "
    "again.</p></div></body></html>";

const std::vector<std::pair<std::string, std::string>> kPageHeaders = {
    {"Content-Type", "text/html; charset=utf-8"},
    {"Cache-Control", "no-store, max-age=0"},
    {"Referrer-Policy", "no-referrer"},
};


int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Invalid UTF-8 sequences become U+FFFD.
std::string utf8_lossy(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool valid = len > 0 && i + len <= in.size();
    for (std::size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    if (valid && len > 1) {
      std::uint32_t cp = c & (0xFF >> (len + 1));
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
      valid = !(len == 2 && cp < 0x80) && !(len == 3 && cp < 0x800) && !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) &&
              !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (valid) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string form_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out += ' ';
    } else if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return utf8_lossy(out);
}

}  // namespace

void set_login_timings(LoginTimings timings) {
  std::lock_guard lock(timings_mutex);
  timings_value = timings;
}

LoginTimings login_timings() {
  std::lock_guard lock(timings_mutex);
  return timings_value;
}

std::string random_alphanumeric(std::size_t length) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    std::uint32_t buffer[32];
    std::size_t got = 0;
    while (got < sizeof buffer) {
      ssize_t n = ::getrandom(reinterpret_cast<char*>(buffer) + got, sizeof buffer - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        log_stderr("[auth] the system's random source failed");
        std::abort();  // never fall back to a predictable state value
      }
      got += static_cast<std::size_t>(n);
    }
    for (std::uint32_t value : buffer) {
      std::uint32_t index = value >> 26;  // top six bits
      if (index >= 62) continue;           // 62 and 63 are drawn again
      out.push_back(kAlphabet[index]);
      if (out.size() == length) break;
    }
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> url_query_pairs(std::string_view target) {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto q = target.find('?');
  if (q == std::string_view::npos) return pairs;
  std::string_view query = target.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      pairs.emplace_back(form_decode(piece.substr(0, eq)),
                         eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return pairs;
}

std::string login_url(std::string_view base_url, std::uint16_t port, std::string_view state) {
  std::string redirect = "http://127.0.0.1:" + std::to_string(port) + "/callback";
  return std::string(base_url) + "/api/auth/desktop/start?redirect=" + percent_encode(redirect) + "&state=" +
         std::string(state);
}

std::string_view login_success_page() { return kSuccessPage; }
std::string_view login_failure_page() { return kFailurePage; }

// ---- sign-in ----

bool well_formed_session_token(std::string_view token) {
  if (token.empty() || token.size() > SESSION_TOKEN_MAX_LENGTH) return false;
  int parts = 1;
  bool part_empty = true;
  for (char c : token) {
    if (c == '.') {
      if (part_empty) return false;
      ++parts;
      part_empty = true;
      continue;
    }
    bool base64url = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!base64url) return false;
    part_empty = false;
  }
  return parts == 3 && !part_empty;
}

namespace {

using platform::ServerRequest;
using platform::ServerResponse;

ServerResponse empty_answer(int status) {
  ServerResponse response;
  response.status = status;
  return response;
}

ServerResponse page(const std::string& body) {
  ServerResponse response;
  response.headers = kPageHeaders;
  response.body = body;
  return response;
}

// What the callback answers, and the token of a valid callback.
ServerResponse judge_callback(const ServerRequest& request, const std::string& expected_host,
                              const std::string& expected_state, std::optional<std::string>& token_out) {
  // Exactly one Host header naming exactly this listener.
  if (int refused = request.host_refusal(expected_host)) return empty_answer(refused);
  // Exactly "GET /callback" with its query, over HTTP/1.x.
  std::string_view target = request.target();
  if (target.substr(0, target.find('?')) != "/callback") return empty_answer(404);
  if (request.method() != "GET") {
    ServerResponse refused = empty_answer(405);
    refused.headers.emplace_back("Allow", "GET");
    return refused;
  }
  if (request.version() != "HTTP/1.1" && request.version() != "HTTP/1.0") return empty_answer(400);
  for (unsigned char c : target)
    if (c <= 0x20 || c == 0x7F) return page(kFailurePage);
  std::optional<std::string> token, state;
  for (auto& [name, value] : url_query_pairs(target)) {
    if (name == "token") token = std::move(value);
    else if (name == "state") state = std::move(value);
  }
  if (!token || !state || *state != expected_state || !well_formed_session_token(*token)) return page(kFailurePage);
  token_out = std::move(token);
  return page(kSuccessPage);
}

// Runs `step` unless the program has begun to exit, holding exit off until it is done; false,
// without running it, once exit has begun. What the callback thread does after a call that may not
// come back (a keyring prompt nobody answers) goes through here: exit does not wait for such a
// call, and the process-wide state that `step` may use is destroyed once exit is through.
bool unless_exiting(const std::function<void()>& step);

}  // namespace

void login_callback_server(platform::HttpServer& listener, std::string expected_host, std::string expected_state,
                           platform::AppHandle app) {
  const LoginTimings timings = login_timings();
  const auto deadline = std::chrono::steady_clock::now() + timings.deadline;
  for (;;) {
    ServerRequest request;
    auto wait = listener.recv(request, timings.recv_timeout);
    if (wait == platform::HttpServer::Wait::failed) break;
    if (wait == platform::HttpServer::Wait::timeout) {
      if (std::chrono::steady_clock::now() > deadline) break;
      continue;
    }
    std::optional<std::string> token;
    ServerResponse answer = judge_callback(request, expected_host, expected_state, token);
    if (!token) {
      request.respond(std::move(answer));
      continue;
    }
    // Made before the keyring is asked: after it, nothing but `unless_exiting` reads a static.
    ServerResponse refusal = page(kFailurePage);
    if (!unless_exiting([] {})) break;  // the program is ending: the keyring is not asked
    const Status saved = save_session_token(*token);
    const bool told = unless_exiting([&] {
      if (!saved) log_stderr("[auth] could not store the session token: " + saved.error());
      else app->emit_event("auth-changed", nullptr);
    });
    if (!told) break;
    if (!saved) {
      // Not a success: the player must not be told they are signed in. Keep listening so that
      // the browser can come back once the keyring is usable.
      request.respond(std::move(refusal));
      continue;
    }
    // The listener goes away after this answer: the browser must not keep the connection open
    // and send its next request to a server that is no longer waiting for one.
    answer.headers.emplace_back("Connection", "close");
    request.respond(std::move(answer));
    break;
  }
  // Nobody reaches the listener once the sign-in is no longer pending.
  listener.stop_accepting();
  if (!unless_exiting([] { PENDING_LOGIN.lock()->reset(); })) {
    // The program is ending: the application is not let go from here, where it might be the last
    // holder while exit tears down what the application's own teardown would use.
    new platform::AppHandle(std::move(app));
  }
  listener.close();
}

namespace {

// The callback threads that run (one at most, but one that is closing may overlap the next), so
// that exit stops them before the state they use is destroyed. Made once and never destroyed.
struct CallbackThreads {
  std::mutex mutex;
  std::condition_variable ended;
  std::vector<std::shared_ptr<platform::HttpServer>> running;
  bool exiting = false;
};

CallbackThreads& callback_threads() {
  static auto* threads = new CallbackThreads;
  return *threads;
}

thread_local bool on_callback_thread = false;

bool unless_exiting(const std::function<void()>& step) {
  auto& threads = callback_threads();
  std::lock_guard lock(threads.mutex);
  if (threads.exiting) return false;
  step();
  return true;
}

// How long exit waits for the callback threads once their servers are closed: ample for a thread
// that only has to notice, while one held up in a keyring call is left to the process's end.
constexpr auto kCallbackExitWait = std::chrono::seconds(2);

// At exit: closes every callback server, which ends its thread's wait at once, and waits a
// bounded time until the thread has let go of everything (but not for itself, should exit be
// called on it). A thread still busy after that touches nothing that exit destroys.
void stop_login_callbacks() {
  auto& threads = callback_threads();
  std::unique_lock lock(threads.mutex);
  threads.exiting = true;
  for (const auto& listener : threads.running) listener->close();
  const std::size_t self = on_callback_thread ? 1 : 0;
  threads.ended.wait_for(lock, kCallbackExitWait, [&] { return threads.running.size() <= self; });
}

constexpr std::string_view kStartFailed = "[auth] failed to start login: ";

// What becomes of the browser's opener once start_login has answered: it may end long after (it
// stays while the browser it started runs). A failure then is said on the terminal and told to the
// page; the sign-in stays pending, so trying again opens the same page.
std::function<void(Status)> report_opener_exit(platform::App& app) {
  std::weak_ptr<platform::App> weak = app.clone_app_handle();
  return [weak](Status ended) {
    if (ended) return;
    log_stderr(std::string(kStartFailed) + ended.error());
    if (auto handle = weak.lock()) handle->emit_event(LOGIN_FAILED_EVENT, Json(ended.error()));
  };
}

Status open_or_start_login(platform::App& app) {
  std::optional<std::string> pending = *PENDING_LOGIN.lock();
  if (pending) return app.open_url_in_browser(*pending, report_opener_exit(app));

  std::string state = random_alphanumeric(LOGIN_STATE_LENGTH);
  // A browser opens a handful of connections at most. Few here, and few descriptors held however
  // many local clients the asset server is flooded with, so that the browser's connection is taken
  // when it comes back.
  auto listener = platform::HttpServer::bind(platform::HttpServerLimits{.max_connections = kLoginMaxConnections});
  if (!listener) return fail("could not start loopback listener: " + listener.error());
  const std::uint16_t port = (*listener)->port();
  std::string url = login_url(service_base_url(), port, state);
  if (auto opened = app.open_url_in_browser(url, report_opener_exit(app)); !opened) {
    (*listener)->close();
    return opened;
  }
  *PENDING_LOGIN.lock() = url;
  std::string expected_host = (*listener)->authority();
  std::shared_ptr<platform::HttpServer> server = std::move(*listener);
  // Registered before the first thread starts, so that it runs before every static made earlier
  // is destroyed (the fatal paths end with _Exit and destroy nothing).
  static const bool stopped_at_exit = std::atexit(stop_login_callbacks) == 0;
  (void)stopped_at_exit;
  auto& threads = callback_threads();
  std::lock_guard lock(threads.mutex);
  if (threads.exiting) {
    server->close();
    PENDING_LOGIN.lock()->reset();
    return fail("the program is ending");
  }
  try {
    std::thread([server, expected_host = std::move(expected_host), state = std::move(state),
                 handle = app.clone_app_handle()]() mutable {
      on_callback_thread = true;
      login_callback_server(*server, std::move(expected_host), std::move(state), std::move(handle));
      auto& threads = callback_threads();
      std::lock_guard lock(threads.mutex);
      std::erase(threads.running, server);
      server.reset();
      threads.ended.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    fatal_exit("[auth] could not start the sign-in callback thread");
  }
  threads.running.push_back(std::move(server));
  return ok();
}

}  // namespace

Status start_login(platform::App& app) {
  auto started = open_or_start_login(app);
  // The page shows the rejection on its sign-in plate; the terminal gets it too.
  if (!started) log_stderr(std::string(kStartFailed) + started.error());
  return started;
}

}  // namespace tarn::account
