// The small HTTP server behind the program's two loopback servers (the sign-in callback and the
// map asset server): `http_server_bind`, `http_server_recv`, `http_server_recv_timeout` and
// `http_request_respond`.
//
// One event-driven thread of the HTTP library reads every connection: heads are parsed by the
// library, connections are bounded in number, size, idle time and the time a head may take (a
// "deadline" thread of the server's own closes those that overrun it), and a client that trickles
// or never reads ties up no thread. Each complete request head is handed to the one thread that calls
// `recv`, which answers it with `respond`; the connection waits, suspended, in between.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn/platform/result.hpp"

namespace tarn::platform {

using ServerHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpServerLimits {
  // The memory one connection may use for its request head; a longer head is refused.
  std::size_t max_head_bytes = 16 * 1024;
  // A connection that sends or takes nothing for this long is closed (whole seconds).
  std::chrono::seconds idle_timeout{10};
  // A request head must be complete this long after the connection opened or the previous answer
  // went out; otherwise the connection is closed, however steadily it trickles.
  std::chrono::milliseconds head_deadline{5000};
  // The connections open at once. One beyond this takes the slot of the connection that has
  // waited longest for a complete request head, which is closed; when every open connection has a
  // request in hand, it is closed at once when it arrives instead, so that it neither starves the
  // ones being served nor waits unanswered in the system's backlog.
  std::size_t max_connections = 256;
};

struct ServerResponse {
  int status = 200;
  ServerHeaders headers;  // sent in this order, before the library's own (length, date)
  std::string body;
  // A file to send instead of `body` (sent with sendfile); the response owns the descriptor and
  // closes it when it goes away unsent, whichever way (client gone, server closed, refused).
  int file = -1;
  std::uint64_t file_size = 0;

  ServerResponse() = default;
  ServerResponse(ServerResponse&& other) noexcept;
  ServerResponse& operator=(ServerResponse&& other) noexcept;
  ServerResponse(const ServerResponse&) = delete;
  ServerResponse& operator=(const ServerResponse&) = delete;
  ~ServerResponse();
  // Closes the file now, if there is one.
  void release_file();
};

// One request whose connection waits for its answer. Dropped unanswered, it is answered 500.
// A request whose request line holds a NUL byte or is otherwise malformed (a doubled blank) never
// becomes one: the server answers it 400 and closes the connection.
class ServerRequest {
 public:
  struct Slot;
  ServerRequest() = default;
  explicit ServerRequest(std::shared_ptr<Slot> slot);
  ServerRequest(ServerRequest&&) noexcept = default;
  ServerRequest& operator=(ServerRequest&&) noexcept;
  ServerRequest(const ServerRequest&) = delete;
  ServerRequest& operator=(const ServerRequest&) = delete;
  ~ServerRequest();

  const std::string& method() const;
  // The request target exactly as sent (path and query), never decoded.
  const std::string& target() const;
  // "HTTP/1.0" or "HTTP/1.1".
  const std::string& version() const;
  // Every header in the order received; names as sent.
  const ServerHeaders& headers() const;
  // How many headers carry this name (ASCII case-insensitive), and the value of the only one.
  std::size_t header_count(std::string_view name) const;
  std::optional<std::string> single_header(std::string_view name) const;
  // 0 when exactly one Host header names `authority`; otherwise the status to refuse with: 400
  // for a repeated Host header (malformed), 403 for any other host (a page elsewhere that points
  // its own name at the loopback address).
  int host_refusal(std::string_view authority) const;

  // `http_request_respond`: answers and releases the connection; a failure to send is ignored.
  void respond(ServerResponse response);

 private:
  std::shared_ptr<Slot> slot_;
};

class HttpServer {
 public:
  enum class Wait { request, timeout, failed };

  // `http_server_bind` on 127.0.0.1 with a port chosen by the system.
  static Result<std::unique_ptr<HttpServer>> bind(HttpServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>": what a request to this server carries as its Host.
  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }

  // `http_server_recv` (no timeout) and `http_server_recv_timeout`: the next complete request.
  // `failed` once the server is closed.
  Wait recv(ServerRequest& out, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // Takes no new connections; those already open are still served.
  void stop_accepting();
  // Stops listening, answers whatever still waits with 503 and wakes `recv` (from any thread).
  void close();

  struct Shared;

 private:
  HttpServer(std::shared_ptr<Shared> shared, std::uint16_t port);
  std::shared_ptr<Shared> shared_;
  std::uint16_t port_;
};

}  // namespace tarn::platform
