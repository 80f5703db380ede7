// The loopback HTTP server on libmicrohttpd: the library's own epoll thread reads and parses every
// connection; a complete request head suspends its connection and waits in a queue for the thread
// that calls `recv`, whose `respond` resumes it with the answer.
#include "tarn/platform/http_server.hpp"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "tarn/platform/text.hpp"

namespace tarn::platform {

ServerResponse::ServerResponse(ServerResponse&& other) noexcept
    : status(other.status),
      headers(std::move(other.headers)),
      body(std::move(other.body)),
      file(std::exchange(other.file, -1)),
      file_size(other.file_size) {}

ServerResponse& ServerResponse::operator=(ServerResponse&& other) noexcept {
  if (this != &other) {
    release_file();
    status = other.status;
    headers = std::move(other.headers);
    body = std::move(other.body);
    file = std::exchange(other.file, -1);
    file_size = other.file_size;
  }
  return *this;
}

ServerResponse::~ServerResponse() { release_file(); }

void ServerResponse::release_file() {
  if (file >= 0) ::close(file);
  file = -1;
}

struct ServerRequest::Slot {
  std::weak_ptr<HttpServer::Shared> shared;
  MHD_Connection* connection = nullptr;
  // The length of the target as the library first cut it out of the request line (up to a NUL
  // byte, if the target holds one).
  std::size_t target_length = 0;
  std::string method;
  std::string target;
  std::string version;
  ServerHeaders headers;
  // Guarded by Shared::mutex.
  bool handed = false;     // queued for `recv` (or answered at once)
  bool suspended = false;  // the library holds the connection until it is resumed
  bool answered = false;
  bool sending = false;  // answered and resumed, not yet completed
  std::optional<ServerResponse> response;
};

struct HttpServer::Shared {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::shared_ptr<ServerRequest::Slot>> queue;
  std::unordered_set<std::shared_ptr<ServerRequest::Slot>> suspended;
  bool closed = false;
  // Answers handed back to the library and not yet sent; `close` lets them go out first.
  std::size_t sending = 0;
  std::condition_variable sent;

  // Held while the daemon is resumed into or stopped, never while our handler runs under `mutex`.
  std::mutex daemon_mutex;
  MHD_Daemon* daemon = nullptr;
  // The listening socket once the daemon stopped taking connections; ours to close at the end.
  std::optional<MHD_socket> quiesced;

  void stop_accepting() {
    if (!daemon || quiesced) return;
    quiesced = MHD_quiesce_daemon(daemon);
  }

  // Every open connection, by the library's callbacks (on its thread): the count that the limit
  // refuses at, and the deadline of the head each one owes. The "deadline" thread closes the
  // socket of a connection whose head is overdue; the library then ends the connection as one
  // whose client left. A connection leaves this table before the library closes its socket, so a
  // descriptor in it is always still that connection's.
  struct Tracked {
    MHD_socket socket = MHD_INVALID_SOCKET;
    std::chrono::steady_clock::time_point deadline;
    bool head_done = false;
    bool cut = false;
  };
  std::size_t max_connections = 0;
  std::chrono::milliseconds head_deadline{0};
  std::mutex connections_mutex;
  std::condition_variable deadline_changed;
  std::unordered_map<MHD_Connection*, Tracked> connections;
  bool deadline_thread_waiting = false;  // with no head due
  bool stopping = false;
  std::thread deadline_thread;

  void await_head(MHD_Connection* connection) {
    std::lock_guard lock(connections_mutex);
    auto found = connections.find(connection);
    if (found == connections.end()) return;
    found->second.head_done = false;
    found->second.deadline = std::chrono::steady_clock::now() + head_deadline;
    if (deadline_thread_waiting) deadline_changed.notify_one();
  }

  void head_complete(MHD_Connection* connection) {
    std::lock_guard lock(connections_mutex);
    auto found = connections.find(connection);
    if (found != connections.end()) found->second.head_done = true;
  }

  void cut_overdue_heads() {
    std::unique_lock lock(connections_mutex);
    while (!stopping) {
      const auto now = std::chrono::steady_clock::now();
      std::optional<std::chrono::steady_clock::time_point> next;
      for (auto& [connection, tracked] : connections) {
        if (tracked.head_done || tracked.cut) continue;
        if (tracked.deadline <= now) {
          ::shutdown(tracked.socket, SHUT_RDWR);
          tracked.cut = true;
        } else if (!next || tracked.deadline < *next) {
          next = tracked.deadline;
        }
      }
      deadline_thread_waiting = !next;
      if (next) deadline_changed.wait_until(lock, *next);
      else deadline_changed.wait(lock);
    }
  }

  void stop_deadline_thread() {
    {
      std::lock_guard lock(connections_mutex);
      stopping = true;
    }
    deadline_changed.notify_all();
    if (deadline_thread.joinable()) deadline_thread.join();
  }
};

namespace {

using Slot = ServerRequest::Slot;

constexpr auto kFlushLimit = std::chrono::seconds(2);
using SlotHolder = std::shared_ptr<Slot>;

ServerResponse plain_status(int status) {
  ServerResponse response;
  response.status = status;
  return response;
}

MHD_Result queue(MHD_Connection* connection, ServerResponse& answer) {
  MHD_Response* response = nullptr;
  if (answer.file >= 0 && answer.file_size > 0) {
    response = MHD_create_response_from_fd64(answer.file_size, answer.file);
    if (response) answer.file = -1;  // the library closes it with the response
  } else {
    response = MHD_create_response_from_buffer(answer.body.size(), answer.body.data(), MHD_RESPMEM_MUST_COPY);
  }
  answer.release_file();
  if (!response) return MHD_NO;
  for (const auto& [name, value] : answer.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
  MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result collect_header(void* cls, MHD_ValueKind, const char* key, const char* value) {
  // The white space around a field value is not part of it.
  static_cast<ServerHeaders*>(cls)->emplace_back(key ? key : "", trim_ows(value ? value : ""));
  return MHD_YES;
}

// Called once per request with the target as received, before anything is parsed or decoded.
void* on_uri(void*, const char* uri, MHD_Connection* connection) {
  auto slot = std::make_shared<Slot>();
  // `shared` is filled in when `recv` hands the request over.
  slot->connection = connection;
  slot->target = uri ? uri : "";
  slot->target_length = slot->target.size();
  return new SlotHolder(std::move(slot));
}

// The request line is "method SP target SP version". The library cuts it in place into three
// texts, each ending at its first NUL, so that where the three lie shows what it passed over: a NUL
// byte inside a part (the rest of the target would be dropped unseen) or a doubled blank.
bool request_line_well_formed(const char* method, const char* target, std::size_t target_length,
                              const char* version) {
  if (!method || !target || !version || !*version) return true;  // the library refuses these itself
  if (target != method + std::strlen(method) + 1) return false;
  if (target + target_length + 1 != version) return false;
  std::string_view text(target, target_length);
  return !text.empty() && text.front() != ' ' && text.back() != ' ' && text.find("  ") == std::string_view::npos;
}

// A new connection is taken while there is a free slot. When there is none, it takes the slot of
// the connection that has waited longest for a complete request head (so one that has sent
// nothing complete for a second goes first): a client that keeps opening connections and sends
// nothing on them only ever pushes out its own, while a request that is sent as its connection
// opens is read long before the flood has cycled through every slot. Connections with a request
// in hand (waiting for its answer, or receiving it) keep their slots; with only those, the new
// one is refused.
MHD_Result on_accept(void* cls, const sockaddr*, socklen_t) {
  auto* shared = static_cast<HttpServer::Shared*>(cls);
  std::lock_guard lock(shared->connections_mutex);
  if (shared->connections.size() < shared->max_connections) return MHD_YES;
  std::size_t taken = 0;
  HttpServer::Shared::Tracked* longest = nullptr;
  for (auto& [connection, tracked] : shared->connections) {
    if (tracked.cut) continue;  // on its way out
    ++taken;
    // The head deadline is the same for all, so the earliest one waited longest.
    if (!tracked.head_done && (!longest || tracked.deadline < longest->deadline)) longest = &tracked;
  }
  if (taken < shared->max_connections) return MHD_YES;
  if (!longest) return MHD_NO;
  // The library ends it as a connection whose client left, and it leaves the table then.
  ::shutdown(longest->socket, SHUT_RDWR);
  longest->cut = true;
  return MHD_YES;
}

void on_connection(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
  auto* shared = static_cast<HttpServer::Shared*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    std::lock_guard lock(shared->connections_mutex);
    shared->connections.erase(connection);
    return;
  }
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (!info) return;
  {
    std::lock_guard lock(shared->connections_mutex);
    shared->connections[connection] = {info->connect_fd, {}, false, false};
  }
  shared->await_head(connection);
}

void on_completed(void* cls, MHD_Connection* connection, void** con_cls, MHD_RequestTerminationCode) {
  auto* shared = static_cast<HttpServer::Shared*>(cls);
  // A kept-alive connection owes its next head within the deadline, counted from here.
  shared->await_head(connection);
  auto* holder = static_cast<SlotHolder*>(*con_cls);
  *con_cls = nullptr;
  if (!holder) return;
  {
    std::lock_guard lock(shared->mutex);
    if ((*holder)->sending) {
      (*holder)->sending = false;
      if (--shared->sending == 0) shared->sent.notify_all();
    }
  }
  delete holder;
}

}  // namespace

// The access handler. A request without a body is handed over at its final call, so that the
// connection stays alive after the answer. A request with a body is handed over at once, with the
// head: its body is never read, and the library ends the connection after the answer. The call
// after `respond` resumed the connection queues the answer.
struct Handler {
  static MHD_Result call(void* cls, MHD_Connection* connection, const char* url, const char* method,
                         const char* version, const char*, size_t* upload_data_size, void** con_cls) {
    auto* shared = static_cast<HttpServer::Shared*>(cls);
    auto* holder = static_cast<SlotHolder*>(*con_cls);
    if (!holder) return MHD_NO;  // never happens: the URI callback made one
    const SlotHolder& slot = *holder;

    // Only this thread writes `method`: empty means the first call, with the whole head read.
    if (slot->method.empty()) {
      shared->head_complete(connection);
      if (!request_line_well_formed(method, url, slot->target_length, version)) {
        slot->method = method ? method : "?";
        slot->handed = true;
        ServerResponse bad = plain_status(400);
        bad.headers.emplace_back("Connection", "close");
        return queue(connection, bad);
      }
    }

    std::unique_lock lock(shared->mutex);
    if (slot->response) {
      ServerResponse answer = std::move(*slot->response);
      slot->response.reset();
      lock.unlock();
      *upload_data_size = 0;
      return queue(connection, answer);
    }
    if (slot->method.empty()) {
      slot->method = method ? method : "";
      slot->version = version ? version : "";
      MHD_get_connection_values(connection, MHD_HEADER_KIND, collect_header, &slot->headers);
      const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
      bool has_body = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING) ||
                      (length && std::string_view(length) != "0");
      if (!has_body) return MHD_YES;
    }
    if (slot->handed) {
      *upload_data_size = 0;
      return MHD_YES;
    }
    slot->handed = true;
    if (shared->closed) {
      lock.unlock();
      *upload_data_size = 0;
      ServerResponse busy = plain_status(503);
      return queue(connection, busy);
    }
    MHD_suspend_connection(connection);
    slot->suspended = true;
    shared->suspended.insert(slot);
    shared->queue.push_back(slot);
    lock.unlock();
    shared->ready.notify_one();
    return MHD_YES;
  }
};

// ---- ServerRequest ----

ServerRequest::ServerRequest(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}

ServerRequest& ServerRequest::operator=(ServerRequest&& other) noexcept {
  if (this != &other) {
    if (slot_) respond(plain_status(500));
    slot_ = std::move(other.slot_);
  }
  return *this;
}

ServerRequest::~ServerRequest() {
  if (slot_) respond(plain_status(500));
}

const std::string& ServerRequest::method() const { return slot_->method; }
const std::string& ServerRequest::target() const { return slot_->target; }
const std::string& ServerRequest::version() const { return slot_->version; }
const ServerHeaders& ServerRequest::headers() const { return slot_->headers; }

std::size_t ServerRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(slot_->headers.begin(), slot_->headers.end(),
                                                [&](const auto& header) { return ascii_iequals(header.first, name); }));
}

std::optional<std::string> ServerRequest::single_header(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [key, value] : slot_->headers) {
    if (!ascii_iequals(key, name)) continue;
    if (found) return std::nullopt;
    found = value;
  }
  return found;
}

int ServerRequest::host_refusal(std::string_view authority) const {
  if (header_count("Host") > 1) return 400;
  return single_header("Host") == authority ? 0 : 403;
}

void ServerRequest::respond(ServerResponse response) {
  if (!slot_) return;
  std::shared_ptr<Slot> slot = std::move(slot_);
  auto shared = slot->shared.lock();
  if (!shared) return;  // the response closes its file
  // In `close`'s lock order: once the slot leaves the suspended set it is resumed before `close`
  // can take the daemon, so the daemon never stops with a connection still suspended.
  std::lock_guard daemon_lock(shared->daemon_mutex);
  {
    std::lock_guard lock(shared->mutex);
    if (slot->answered || !slot->suspended) return;
    slot->answered = true;
    slot->response = std::move(response);
    slot->suspended = false;
    slot->sending = true;
    ++shared->sending;
    shared->suspended.erase(slot);
  }
  if (shared->daemon) MHD_resume_connection(slot->connection);
}

// ---- HttpServer ----

HttpServer::HttpServer(std::shared_ptr<Shared> shared, std::uint16_t port) : shared_(std::move(shared)), port_(port) {}

HttpServer::~HttpServer() { close(); }

Result<std::unique_ptr<HttpServer>> HttpServer::bind(HttpServerLimits limits) {
  auto shared = std::make_shared<Shared>();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  errno = 0;
  shared->max_connections = limits.max_connections;
  shared->head_deadline = limits.head_deadline;
  // Our own limit refuses first (`on_accept`); the library's, above it by as many connections as
  // may be on their way out after losing their slots, is never reached, so the listening socket
  // always stays in its poll set and nobody waits in the backlog.
  const unsigned library_limit = static_cast<unsigned>(2 * limits.max_connections + 16);
  MHD_Daemon* daemon = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, &on_accept, shared.get(),
      &Handler::call, shared.get(), MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_CONNECTION_LIMIT, library_limit,
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(std::max<long long>(1, limits.idle_timeout.count())),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits.max_head_bytes, MHD_OPTION_URI_LOG_CALLBACK, &on_uri, nullptr,
      MHD_OPTION_NOTIFY_COMPLETED, &on_completed, shared.get(), MHD_OPTION_NOTIFY_CONNECTION, &on_connection,
      shared.get(), MHD_OPTION_END);
  if (!daemon) {
    int code = errno ? errno : EADDRNOTAVAIL;
    return fail(std::error_code(code, std::generic_category()).message());
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
  if (!info || info->port == 0) {
    MHD_stop_daemon(daemon);
    return fail("the server reported no port");
  }
  const std::uint16_t port = info->port;
  shared->daemon = daemon;
  try {
    shared->deadline_thread = std::thread([raw = shared.get()] { raw->cut_overdue_heads(); });
  } catch (const std::system_error&) {
    MHD_stop_daemon(daemon);
    shared->daemon = nullptr;
    return fail("failed to spawn thread for the server's deadlines");
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(shared), port));
}

HttpServer::Wait HttpServer::recv(ServerRequest& out, std::optional<std::chrono::milliseconds> timeout) {
  std::unique_lock lock(shared_->mutex);
  auto ready = [&] { return shared_->closed || !shared_->queue.empty(); };
  if (timeout) {
    shared_->ready.wait_for(lock, *timeout, ready);
  } else {
    shared_->ready.wait(lock, ready);
  }
  if (shared_->closed) return Wait::failed;
  if (shared_->queue.empty()) return Wait::timeout;
  auto slot = std::move(shared_->queue.front());
  shared_->queue.pop_front();
  slot->shared = shared_;
  lock.unlock();
  out = ServerRequest(std::move(slot));
  return Wait::request;
}

void HttpServer::stop_accepting() {
  std::lock_guard lock(shared_->daemon_mutex);
  shared_->stop_accepting();
}

void HttpServer::close() {
  std::vector<std::shared_ptr<ServerRequest::Slot>> waiting;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) return;
    shared_->closed = true;
    shared_->queue.clear();
    for (const auto& slot : shared_->suspended) {
      slot->answered = true;
      slot->suspended = false;
      slot->response = plain_status(503);
      // Counted like any answer, so that the flush below lets the 503 go out before the stop.
      slot->sending = true;
      ++shared_->sending;
      waiting.push_back(slot);
    }
    shared_->suspended.clear();
  }
  shared_->ready.notify_all();
  std::lock_guard lock(shared_->daemon_mutex);
  if (!shared_->daemon) {
    shared_->stop_deadline_thread();
    return;
  }
  // No new connections from here on.
  shared_->stop_accepting();
  // Every suspended connection must be resumed before the daemon may stop.
  for (const auto& slot : waiting) MHD_resume_connection(slot->connection);
  {
    // Answers already given (the sign-in's success page, say) go out before the server stops;
    // a reader that takes nothing is not waited for long.
    std::unique_lock wait(shared_->mutex);
    shared_->sent.wait_for(wait, kFlushLimit, [&] { return shared_->sending == 0; });
  }
  MHD_stop_daemon(shared_->daemon);
  shared_->daemon = nullptr;
  shared_->stop_deadline_thread();
  if (shared_->quiesced && *shared_->quiesced != MHD_INVALID_SOCKET) ::close(*shared_->quiesced);
}

}  // namespace tarn::platform
