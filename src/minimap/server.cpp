#include "tarn/minimap/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "tarn/minimap/records.hpp"
#include "tarn/platform/tasks.hpp"
#include "tarn/platform/text.hpp"

namespace tarn::minimap {

namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// True when the comma-separated header value lists `token` (case-insensitive).
bool lists_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    if (ascii_iequals(trim_ows(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool is_token_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

// Where the request head ends (just past its blank line), or npos while it is incomplete.
std::size_t head_end(std::string_view in) {
  std::size_t crlf = in.find("\n\r\n");
  std::size_t lf = in.find("\n\n");
  if (crlf != std::string_view::npos && (lf == std::string_view::npos || crlf < lf)) return crlf + 3;
  if (lf != std::string_view::npos) return lf + 2;
  return std::string_view::npos;
}

struct Request {
  std::string method;
  std::string target;
  bool host_matches = false;
  bool keep_alive = true;
  bool has_body = false;
};

std::optional<Request> parse_head(std::string_view head, std::string_view expected_host) {
  Request request;
  bool first = true;
  bool http10 = false;
  std::optional<bool> connection_close;
  std::optional<bool> connection_keep_alive;
  while (!head.empty()) {
    auto nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (first) {
      first = false;
      auto sp1 = line.find(' ');
      if (sp1 == std::string_view::npos) return std::nullopt;
      auto sp2 = line.find(' ', sp1 + 1);
      if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return std::nullopt;
      std::string_view method = line.substr(0, sp1);
      std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      std::string_view version = line.substr(sp2 + 1);
      if (method.empty() || !std::all_of(method.begin(), method.end(), [](char c) {
            return is_token_char(static_cast<unsigned char>(c));
          }))
        return std::nullopt;
      if (target.empty()) return std::nullopt;
      for (unsigned char c : target)
        if (c <= 0x20 || c == 0x7F) return std::nullopt;
      if (version == "HTTP/1.0") {
        http10 = true;
      } else if (version != "HTTP/1.1") {
        return std::nullopt;
      }
      request.method = method;
      request.target = target;
      continue;
    }
    if (line.front() == ' ' || line.front() == '\t') return std::nullopt;  // folded lines
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); }))
      return std::nullopt;
    std::string_view value = trim_ows(line.substr(colon + 1));
    if (ascii_iequals(name, "Host") && value == expected_host) request.host_matches = true;
    if (ascii_iequals(name, "Connection")) {
      if (lists_token(value, "close")) connection_close = true;
      if (lists_token(value, "keep-alive")) connection_keep_alive = true;
    }
    if (ascii_iequals(name, "Transfer-Encoding")) request.has_body = true;
    if (ascii_iequals(name, "Content-Length") && value != "0") request.has_body = true;
  }
  if (first) return std::nullopt;
  request.keep_alive = http10 ? connection_keep_alive.value_or(false) : !connection_close.value_or(false);
  // A body is never read: answer, then close, so its bytes are never taken for a request.
  if (request.has_body) request.keep_alive = false;
  return request;
}

// The requested name: the target up to "?" or "#", without leading slashes, never decoded.
std::string_view requested_name(std::string_view target) {
  auto cut = target.find_first_of("?#");
  if (cut != std::string_view::npos) target = target.substr(0, cut);
  while (!target.empty() && target.front() == '/') target.remove_prefix(1);
  return target;
}

struct Connection {
  int fd = -1;
  std::string in;
  bool writing = false;
  std::string out;
  std::size_t out_sent = 0;
  int file = -1;
  off_t file_offset = 0;
  off_t file_end = 0;
  bool close_after = false;
  bool closed = false;
  Clock::time_point deadline;
};

}  // namespace

std::string_view map_asset_content_type(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  std::string_view extension = dot == std::string_view::npos ? std::string_view() : file_name.substr(dot + 1);
  if (extension == "png") return "image/png";
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "webp") return "image/webp";
  if (extension == "svg") return "image/svg+xml";
  return "application/octet-stream";
}

struct MapAssetServer::Loop {
  MapAssetServer& server;
  std::list<Connection> connections;

  void close(Connection& c) {
    if (c.closed) return;
    if (c.file >= 0) ::close(c.file);
    ::close(c.fd);
    c.file = -1;
    c.closed = true;
  }

  void answer_text(Connection& c, int status, std::string_view reason, std::string_view body, bool head_only,
                   bool keep_alive) {
    c.out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
            "\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Length: " + std::to_string(body.size()) +
            (keep_alive ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
    if (!head_only) c.out += body;
    c.close_after = !keep_alive;
  }

  void answer(Connection& c, const Request& request) {
    bool head_only = request.method == "HEAD";
    bool keep_alive = request.keep_alive;
    if (!request.host_matches) return answer_text(c, 403, "Forbidden", "forbidden", head_only, keep_alive);
    std::string_view name = requested_name(request.target);
    auto admitted = map_asset_file_name(std::string(kMapAssetPrefix) + std::string(name));
    if (!admitted) return answer_text(c, 404, "Not Found", "not found", head_only, keep_alive);
    std::filesystem::path path = server.cache_dir_ / *admitted;
    // O_NONBLOCK: a FIFO under a layer's name must not stall the server thread.
    int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat info {};
    if (file >= 0 && (::fstat(file, &info) != 0 || !S_ISREG(info.st_mode))) {
      ::close(file);
      file = -1;
    }
    if (file < 0) return answer_text(c, 404, "Not Found", "not found", head_only, keep_alive);
    c.out = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(map_asset_content_type(*admitted)) +
            "\r\nX-Content-Type-Options: nosniff\r\nContent-Length: " + std::to_string(info.st_size) +
            (keep_alive ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
    c.close_after = !keep_alive;
    if (head_only || info.st_size == 0) {
      ::close(file);
      return;
    }
    // Files are only ever replaced by renaming a complete file onto the name, so the open
    // descriptor keeps delivering the whole file it was opened on.
    c.file = file;
    c.file_offset = 0;
    c.file_end = info.st_size;
  }

  void start_answer(Connection& c) {
    c.writing = true;
    c.out_sent = 0;
    c.deadline = Clock::now() + server.limits_.send_stall_timeout;
    on_writable(c);
  }

  // Takes complete request heads from the connection's input, one at a time.
  void process(Connection& c) {
    while (!c.closed && !c.writing) {
      // Blank lines before a request line are skipped.
      std::size_t skip = 0;
      while (skip < c.in.size() && (c.in[skip] == '\r' || c.in[skip] == '\n')) ++skip;
      c.in.erase(0, skip);
      std::size_t end = head_end(c.in);
      if (end == std::string::npos && c.in.size() <= server.limits_.max_head_bytes) return;
      if (end == std::string::npos || end > server.limits_.max_head_bytes) {
        answer_text(c, 431, "Request Header Fields Too Large", "request head too large", false, false);
        c.in.clear();
        start_answer(c);
        return;
      }
      auto request = parse_head(std::string_view(c.in).substr(0, end), server.expected_host_);
      c.in.erase(0, end);
      if (!request) {
        answer_text(c, 400, "Bad Request", "bad request", false, false);
        c.in.clear();
      } else {
        answer(c, *request);
      }
      start_answer(c);
    }
  }

  void on_readable(Connection& c) {
    char buffer[16384];
    for (;;) {
      ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        c.in.append(buffer, static_cast<std::size_t>(n));
        if (c.in.size() > server.limits_.max_head_bytes) break;
        continue;
      }
      if (n == 0) return close(c);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return close(c);
    }
    process(c);
  }

  void on_writable(Connection& c) {
    bool progress = false;
    while (c.out_sent < c.out.size()) {
      int flags = MSG_NOSIGNAL | (c.file >= 0 ? MSG_MORE : 0);
      ssize_t n = ::send(c.fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent, flags);
      if (n > 0) {
        c.out_sent += static_cast<std::size_t>(n);
        progress = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return close(c);
    }
    while (c.out_sent == c.out.size() && c.file >= 0 && c.file_offset < c.file_end) {
      ssize_t n = ::sendfile(c.fd, c.file, &c.file_offset, static_cast<std::size_t>(c.file_end - c.file_offset));
      if (n > 0) {
        progress = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return close(c);  // the file shrank under us or the reader went away
    }
    if (progress) c.deadline = Clock::now() + server.limits_.send_stall_timeout;
    bool done = c.out_sent == c.out.size() && (c.file < 0 || c.file_offset >= c.file_end);
    if (!done) return;
    if (c.file >= 0) ::close(c.file);
    c.file = -1;
    c.out.clear();
    c.out_sent = 0;
    c.writing = false;
    if (c.close_after) return close(c);
    c.deadline = Clock::now() + server.limits_.head_timeout;
    process(c);
  }

  void accept_all(Clock::time_point& accept_pause_until) {
    while (connections.size() < server.limits_.max_connections) {
      int fd = ::accept4(server.listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors or memory: let the queue wait a moment rather than spin.
        if (errno != EAGAIN && errno != EWOULDBLOCK) accept_pause_until = Clock::now() + std::chrono::milliseconds(100);
        return;
      }
      Connection c;
      c.fd = fd;
      c.deadline = Clock::now() + server.limits_.head_timeout;
      connections.push_back(std::move(c));
    }
  }

  void run() {
    Clock::time_point accept_pause_until{};
    std::vector<pollfd> polls;
    std::vector<Connection*> polled;
    while (!server.stopping_.load()) {
      auto now = Clock::now();
      polls.clear();
      polled.clear();
      polls.push_back({server.wake_, POLLIN, 0});
      bool accepting = connections.size() < server.limits_.max_connections && now >= accept_pause_until;
      polls.push_back({server.listener_, static_cast<short>(accepting ? POLLIN : 0), 0});
      std::optional<Clock::time_point> next = accepting ? std::nullopt : std::optional(accept_pause_until);
      for (auto& c : connections) {
        polls.push_back({c.fd, static_cast<short>(c.writing ? POLLOUT : POLLIN), 0});
        polled.push_back(&c);
        if (!next || c.deadline < *next) next = c.deadline;
      }
      int timeout = -1;
      if (next) {
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
        timeout = static_cast<int>(std::clamp<long long>(wait, 0, 60'000));
      }
      int ready = ::poll(polls.data(), polls.size(), timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;  // the listener is gone: the server ends
      }
      if (polls[0].revents & POLLIN) {
        std::uint64_t drained;
        [[maybe_unused]] auto n = ::read(server.wake_, &drained, sizeof drained);
        if (server.stopping_.load()) break;
      }
      if (polls[1].revents & (POLLERR | POLLNVAL)) return;
      for (std::size_t i = 0; i < polled.size(); ++i) {
        short revents = polls[i + 2].revents;
        Connection& c = *polled[i];
        if (!revents || c.closed) continue;
        if (c.writing) {
          on_writable(c);
        } else {
          on_readable(c);
        }
      }
      now = Clock::now();
      for (auto& c : connections)
        if (!c.closed && c.deadline <= now) close(c);
      connections.remove_if([](const Connection& c) { return c.closed; });
      if (polls[1].revents & POLLIN) accept_all(accept_pause_until);
    }
  }

  ~Loop() {
    for (auto& c : connections) close(c);
  }
};

MapAssetServer::MapAssetServer(int listener, int wake, std::uint16_t port, std::filesystem::path dir,
                               MapAssetServerLimits limits)
    : listener_(listener),
      wake_(wake),
      port_(port),
      expected_host_("127.0.0.1:" + std::to_string(port)),
      cache_dir_(std::move(dir)),
      limits_(limits) {}

MapAssetServer::~MapAssetServer() {
  ::close(listener_);
  ::close(wake_);
}

Result<std::unique_ptr<MapAssetServer>> MapAssetServer::bind(std::filesystem::path cache_dir,
                                                             MapAssetServerLimits limits) {
  auto failed = [](int code) { return fail("failed to bind map asset server: " + errno_text(code)); };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    int code = errno;
    ::close(fd);
    return failed(code);
  }
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    int code = errno;
    ::close(fd);
    return failed(code);
  }
  return std::unique_ptr<MapAssetServer>(
      new MapAssetServer(fd, wake, ntohs(address.sin_port), std::move(cache_dir), limits));
}

void MapAssetServer::serve() {
  // sendfile() has no MSG_NOSIGNAL: a reader that goes away mid-answer would raise SIGPIPE and end
  // the process. Blocked on this thread, the write fails with EPIPE instead and the connection ends.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  Loop loop{*this, {}};
  loop.run();
}

void MapAssetServer::stop() {
  stopping_.store(true);
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
}

Result<std::uint16_t> start_map_asset_server(const std::filesystem::path& cache_dir) {
  auto bound = MapAssetServer::bind(cache_dir);
  if (!bound) return fail(bound.error());
  std::shared_ptr<MapAssetServer> server = std::move(*bound);
  std::uint16_t port = server->port();
  if (!platform::spawn_thread("map-assets", [server] { server->serve(); }))
    return fail("failed to spawn thread: the system could not start the map asset server's thread");
  return port;
}

}  // namespace tarn::minimap
