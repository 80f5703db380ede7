#include "tarn/account/login.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

constexpr std::size_t kMaxRequestBytes = 64 * 1024;
constexpr auto kConnectionIdleLimit = std::chrono::seconds(10);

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

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

// Complete when the head has ended and a declared body (if any) is in.
bool request_complete(const std::string& buffer, std::size_t& head_end) {
  head_end = buffer.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  std::string_view head(buffer.data(), head_end);
  std::size_t length = 0;
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string_view line = head.substr(pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string_view::npos && ascii_iequals(trim_ows(line.substr(0, colon)), "content-length"))
      length = static_cast<std::size_t>(std::strtoull(std::string(trim_ows(line.substr(colon + 1))).c_str(), nullptr, 10));
    pos = next;
  }
  return buffer.size() >= head_end + 4 + std::min(length, kMaxRequestBytes);
}

bool parse_request(const std::string& buffer, std::size_t head_end, LoopbackServer::Request& out) {
  std::string_view head(buffer.data(), head_end);
  auto line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  auto s1 = request_line.find(' ');
  auto s2 = request_line.rfind(' ');
  if (s1 == std::string_view::npos || s2 == s1) return false;
  out.method = std::string(request_line.substr(0, s1));
  out.target = std::string(request_line.substr(s1 + 1, s2 - s1 - 1));
  out.headers.clear();
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
      out.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
    if (e == std::string_view::npos) break;
    rest = rest.substr(e + 2);
  }
  return true;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    default: return "Status";
  }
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

// ---- LoopbackServer ----

Result<LoopbackServer> LoopbackServer::bind() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    std::string err = std::strerror(errno);
    ::close(fd);
    return fail(err);
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::string err = std::strerror(errno);
    ::close(fd);
    return fail(err);
  }
  LoopbackServer server;
  server.fd_ = fd;
  server.port_ = ntohs(addr.sin_port);
  return server;
}

LoopbackServer::LoopbackServer(LoopbackServer&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_), pending_(std::move(other.pending_)) {
  other.pending_.clear();
}

LoopbackServer& LoopbackServer::operator=(LoopbackServer&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
    pending_ = std::move(other.pending_);
    other.pending_.clear();
  }
  return *this;
}

LoopbackServer::~LoopbackServer() { close(); }

void LoopbackServer::close() {
  for (auto& p : pending_) close_fd(p.fd);
  pending_.clear();
  close_fd(fd_);
  fd_ = -1;
}

LoopbackServer::Wait LoopbackServer::recv(std::chrono::milliseconds timeout, Request& out) {
  if (fd_ < 0) return Wait::failed;
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // Drop connections that never finish a request, so they cannot pile up.
    for (std::size_t i = 0; i < pending_.size();) {
      if (now - pending_[i].since > kConnectionIdleLimit) {
        close_fd(pending_[i].fd);
        pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    if (now >= until) return Wait::timeout;
    std::vector<pollfd> fds;
    fds.push_back({fd_, POLLIN, 0});
    for (const auto& p : pending_) fds.push_back({p.fd, POLLIN, 0});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(1, left)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Wait::failed;
    }
    if (ready == 0) continue;
    if (fds[0].revents & (POLLERR | POLLNVAL)) return Wait::failed;
    if (fds[0].revents & POLLIN) {
      for (;;) {
        int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) break;
        pending_.push_back({client, {}, std::chrono::steady_clock::now()});
      }
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.fd == fds[i].fd; });
      if (it == pending_.end()) continue;
      char chunk[4096];
      ssize_t n = ::read(it->fd, chunk, sizeof chunk);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0 || it->buffer.size() + static_cast<std::size_t>(n) > kMaxRequestBytes) {
        close_fd(it->fd);
        pending_.erase(it);
        continue;
      }
      it->buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t head_end = 0;
      if (!request_complete(it->buffer, head_end)) continue;
      Pending done = std::move(*it);
      pending_.erase(it);
      if (!parse_request(done.buffer, head_end, out)) {
        close_fd(done.fd);
        continue;
      }
      out.fd = done.fd;
      return Wait::request;
    }
  }
}

void LoopbackServer::respond(Request& request, int status,
                             const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
  if (request.fd < 0) return;
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out.append(body);
  // The socket is non-blocking: give a slow reader a moment, never more.
  std::string_view left = out;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!left.empty() && std::chrono::steady_clock::now() < until) {
    ssize_t n = ::send(request.fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (n > 0) {
      left.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{request.fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
    } else {
      break;
    }
  }
  ::shutdown(request.fd, SHUT_WR);
  ::close(request.fd);
  request.fd = -1;
}

// ---- sign-in ----

void login_callback_server(LoopbackServer listener, std::string expected_host, std::string expected_state,
                           platform::AppHandle app) {
  const LoginTimings timings = login_timings();
  const auto deadline = std::chrono::steady_clock::now() + timings.deadline;
  for (;;) {
    LoopbackServer::Request request;
    auto wait = listener.recv(timings.recv_timeout, request);
    if (wait == LoopbackServer::Wait::failed) break;
    if (wait == LoopbackServer::Wait::timeout) {
      if (std::chrono::steady_clock::now() > deadline) break;
      continue;
    }
    bool host_ok = false;
    for (const auto& [name, value] : request.headers)
      if (ascii_iequals(name, "host") && value == expected_host) host_ok = true;
    if (!host_ok) {
      LoopbackServer::respond(request, 403, {}, "");
      continue;
    }
    if (!request.target.starts_with("/callback")) {
      LoopbackServer::respond(request, 404, {}, "");
      continue;
    }
    bool parses = true;
    for (unsigned char c : request.target)
      if (c <= 0x20 || c == 0x7F) parses = false;
    if (!parses) {
      LoopbackServer::respond(request, 200, kPageHeaders, kFailurePage);
      continue;
    }
    std::optional<std::string> token, state;
    for (auto& [name, value] : url_query_pairs(request.target)) {
      if (name == "token") token = std::move(value);
      else if (name == "state") state = std::move(value);
    }
    if (!token || !state || *state != expected_state) {
      LoopbackServer::respond(request, 200, kPageHeaders, kFailurePage);
      continue;
    }
    if (auto saved = save_session_token(*token); !saved) {
      // Not a success: the player must not be told they are signed in. Keep listening so that
      // the browser can come back once the keyring is usable.
      log_stderr("[auth] could not store the session token: " + saved.error());
      LoopbackServer::respond(request, 200, kPageHeaders, kFailurePage);
      continue;
    }
    app->emit_event("auth-changed", nullptr);
    LoopbackServer::respond(request, 200, kPageHeaders, kSuccessPage);
    break;
  }
  PENDING_LOGIN.lock()->reset();
  listener.close();
}

Status start_login(platform::App& app) {
  std::optional<std::string> pending = *PENDING_LOGIN.lock();
  if (pending) return app.open_url_in_browser(*pending);

  std::string state = random_alphanumeric(LOGIN_STATE_LENGTH);
  auto listener = LoopbackServer::bind();
  if (!listener) return fail("could not start loopback listener: " + listener.error());
  const std::uint16_t port = listener->port();
  std::string url = login_url(service_base_url(), port, state);
  if (auto opened = app.open_url_in_browser(url); !opened) {
    listener->close();
    return opened;
  }
  *PENDING_LOGIN.lock() = url;
  std::string expected_host = "127.0.0.1:" + std::to_string(port);
  try {
    std::thread(login_callback_server, std::move(*listener), std::move(expected_host), std::move(state),
                app.clone_app_handle())
        .detach();
  } catch (const std::system_error&) {
    fatal_exit("[auth] could not start the sign-in callback thread");
  }
  return ok();
}

}  // namespace tarn::account
