// The HTTP client: one shared client (`HTTP_CLIENT`) with a connection cache, used by every
// request of the program. Blocking; call it from task-pool workers, never from the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn/platform/result.hpp"

namespace tarn::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;                 // sent in this order
  std::optional<std::string> bearer;   // `http_request_bearer_auth`
  std::optional<std::string> body;     // sent as is (with its Content-Type among `headers`)
  // Redirects are followed (https targets only, at most 10) unless this is false; a redirect
  // that is not followed is answered as the 3xx response it is.
  bool follow_redirects = true;
  // The longest the whole exchange may take, body included; none: only the client's connect
  // time-out and low-speed rule bound it (downloads, whose size is their own).
  std::optional<std::chrono::milliseconds> timeout;
  // In place of the client's own low-speed rule: the exchange fails once it moves fewer than
  // `bytes_per_second` for `window`, waiting for the head included, so that a trickle cannot hold
  // it however long its whole takes.
  struct MinimumRate {
    long bytes_per_second = 1;
    std::chrono::seconds window{30};
  };
  std::optional<MinimumRate> min_rate;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;  // empty when the body was streamed to a handler

  // `http_response_header`: case-insensitive lookup of the first header with this name.
  std::optional<std::string> header(std::string_view name) const;
  // `http_content_length`
  std::optional<std::uint64_t> content_length() const;
};

// Streaming: `on_head` sees the status and headers of the final response before any body byte
// (return false to stop); `on_chunk` receives each body chunk (`http_response_chunk`; return false
// to abort the transfer). A transfer stopped by a handler is not an error: `execute` answers the
// response as far as it came (the body is empty when streamed). A transport failure after
// `on_head` ran (a reset mid-body, a stalled body) is an error text as usual.
// `on_progress` is asked while the exchange runs, at least about once a second even when nothing
// moves (connecting and waiting for the head included); false stops it as a handler does.
struct HttpStream {
  std::function<bool(const HttpResponse& head)> on_head;
  std::function<bool(std::string_view chunk)> on_chunk;
  std::function<bool()> on_progress;
  // Told, just before `execute` answers its error, that the exchange ended because it moved too
  // little for too long (the request's `min_rate`, or the client's own low-speed rule).
  std::function<void()> on_too_slow;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // `http_client_execute`: a transport failure is an error text in the client's own wording;
  // any HTTP status, 4xx and 5xx included, is a response.
  virtual Result<HttpResponse> execute(const HttpRequest& request, const HttpStream* stream = nullptr) = 0;
};

}  // namespace tarn::platform
