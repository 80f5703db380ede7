/*
 * Sends the signed-in GET and POST requests to the service and turns each outcome into a Json
 * value or an error text. Both calls load the session token first, let send collect the exchange,
 * then judge it in order: no head, then status, then body. Each outcome past that point goes
 * through write_failure or write_answer, which share one map behind a mutex so that repeated polls
 * do not repeat their log lines. A 401 also drops the stored token along the way, whichever call
 * met it.
 */
#include "tarn/account/site.hpp"

#include <map>
#include <mutex>
#include <regex>

#include "tarn/account/build_info.hpp"
#include "tarn/account/token.hpp"
#include "tarn/platform/log.hpp"

namespace tarn::account {

namespace {

// Records why a text is not JSON, without building any value.
class ErrorOnlySax : public nlohmann::json_sax<SortedJson> {
 public:
  // Stays empty when the text parses to its end, which is how a caller tells that nothing was
  // wrong.
  std::string error;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // Returning false stops the parser, so the first error is the one kept.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }
};

bool success(int status) { return status >= 200 && status <= 299; }

// The failure last written for each request ("GET /api/desktop/friends"): the polls repeat the
// same failure every second or two, and it is written once until that request's state changes
// (another failure, or an answer, which is written once too).
// Never destroyed: a task worker may still be inside a request while exit() destroys the statics.
std::mutex g_failures_mutex;
// Guarded by g_failures_mutex. An absent key means that no failure is outstanding for that
// request.
auto& g_failures = *new std::map<std::string, std::string, std::less<>>;

// A failure line without the figures that change from one attempt to the next (the HTTP
// client's elapsed time and byte counts), so that the same failure compares equal.
std::string failure_state(const std::string& line) {
  // "timed out after 5003 ms with 0 out of 120 bytes received" becomes "timed out # with #
  // received", equal to the next attempt's text whatever its figures. Compiled once, on first use,
  // and never destroyed, for the same reason as the map.
  static const auto* figures = new std::regex(R"(\b(after [0-9]+ (ms|milliseconds)|[0-9]+ out of [0-9]+ bytes))");
  return std::regex_replace(line, *figures, "#");
}

// `detail` brings its own leading space or arrow. The line is logged with its real figures; only
// the reduced state is stored and compared.
void write_failure(const std::string& request, const std::string& detail) {
  const std::string line = "[site] " + request + detail;
  std::string state = failure_state(line);
  {
    std::lock_guard lock(g_failures_mutex);
    // A first failure creates an empty entry here. It cannot equal the new state, which begins
    // with "[site]", so a first failure is logged.
    auto& last = g_failures[request];
    if (last == state) return;
    last = std::move(state);
  }
  // Logged after the lock is released, so a slow stderr does not hold up other requests at the
  // mutex.
  log_stderr(line);
}

// Silent unless a failure is outstanding. Erasing the entry also means that the same failure is
// logged afresh if it comes back later.
void write_answer(const std::string& request) {
  {
    std::lock_guard lock(g_failures_mutex);
    auto it = g_failures.find(request);
    if (it == g_failures.end()) return;
    g_failures.erase(it);
  }
  log_stderr("[site] " + request + " answers again");
}

// What is known of one request. With head_seen true, `error` means the transfer failed after the
// status arrived, so the status still counts but the body must not be taken as complete.
struct Exchange {
  bool head_seen = false;
  int status = 0;
  std::string body;
  std::optional<std::string> error;  // transport failure (before or after the head)
};

// Sends `request`; reads the body only when `read_body(status)` says so. A 401 forgets `token`
// as soon as the head is in.
Exchange send(platform::App& app, const platform::HttpRequest& request, const std::string& token,
              bool (*read_body)(int status)) {
  Exchange ex;
  platform::HttpStream stream;
  // Runs before any chunk, and its result decides whether the body is read. The token passed on is
  // the one this request carried, so that forget_rejected_token can leave a newer sign-in alone.
  stream.on_head = [&](const platform::HttpResponse& head) {
    ex.head_seen = true;
    ex.status = head.status;
    if (head.status == 401) forget_rejected_token(app, token);
    return read_body(head.status);
  };
  // Drops the part already collected, so no caller can parse a cut-off body. It returns false so
  // that on_chunk can pass the refusal straight on.
  auto too_large = [&] {
    ex.error = std::string(kServiceAnswerTooLarge);
    ex.body.clear();
    return false;
  };
  stream.on_chunk = [&](std::string_view chunk) {
    // Checked before appending, so the body never grows past the cap; a body of exactly the cap is
    // accepted.
    if (ex.body.size() + chunk.size() > kServiceAnswerCap) return too_large();
    ex.body.append(chunk);
    return true;
  };
  auto response = http_client()->execute(request, &stream);
  if (!response) {
    // An error already set by too_large is kept: whatever the client says about the stopped
    // transfer would hide the real reason.
    if (!ex.error) ex.error = response.error();
  } else if (!ex.head_seen) {
    // A client that answers without streaming (a replacement in tests): take what it gives.
    ex.head_seen = true;
    ex.status = response->status;
    // on_head did not run on this path, so the 401 rule, the read_body choice and the size cap are
    // applied here again.
    if (response->status == 401) forget_rejected_token(app, token);
    if (read_body(response->status)) {
      if (response->body.size() > kServiceAnswerCap) too_large();
      else ex.body = response->body;
    }
  }
  return ex;
}

}  // namespace

platform::HttpHeaders client_identification_headers() {
  return {{"X-Client-App", "companion"}, {"X-Client-Version", std::string(app_version())}, {"X-Client-OS", "windows"}};
}

// Gives the code and its phrase, such as "404 Not Found"; a code outside the table, such as 299,
// gives "299 <unknown status code>".
std::string status_text(int status) {
  const char* phrase = nullptr;
  switch (status) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 102: phrase = "Processing"; break;
    case 103: phrase = "Early Hints"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 203: phrase = "Non Authoritative Information"; break;
    case 204: phrase = "No Content"; break;
    case 205: phrase = "Reset Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 207: phrase = "Multi-Status"; break;
    case 208: phrase = "Already Reported"; break;
    case 226: phrase = "IM Used"; break;
    case 300: phrase = "Multiple Choices"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 305: phrase = "Use Proxy"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 407: phrase = "Proxy Authentication Required"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 411: phrase = "Length Required"; break;
    case 412: phrase = "Precondition Failed"; break;
    case 413: phrase = "Payload Too Large"; break;
    case 414: phrase = "URI Too Long"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 416: phrase = "Range Not Satisfiable"; break;
    case 417: phrase = "Expectation Failed"; break;
    case 418: phrase = "I'm a teapot"; break;
    case 421: phrase = "Misdirected Request"; break;
    case 422: phrase = "Unprocessable Entity"; break;
    case 423: phrase = "Locked"; break;
    case 424: phrase = "Failed Dependency"; break;
    case 426: phrase = "Upgrade Required"; break;
    case 428: phrase = "Precondition Required"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 431: phrase = "Request Header Fields Too Large"; break;
    case 451: phrase = "Unavailable For Legal Reasons"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    case 505: phrase = "HTTP Version Not Supported"; break;
    case 506: phrase = "Variant Also Negotiates"; break;
    case 507: phrase = "Insufficient Storage"; break;
    case 508: phrase = "Loop Detected"; break;
    case 510: phrase = "Not Extended"; break;
    case 511: phrase = "Network Authentication Required"; break;
    default: break;
  }
  char code[8];
  // Pads to three digits, so 7 becomes "007". The buffer holds seven characters and the
  // terminator; snprintf cuts off anything longer.
  std::snprintf(code, sizeof code, "%03d", status);
  return std::string(code) + " " + (phrase ? phrase : "<unknown status code>");
}

// Meant for text that json_from_slice has refused; for valid JSON the result is empty. The nesting
// depth is checked first, and its message is returned without running the parser.
std::string json_error_text(std::string_view text) {
  if (auto too_deep = json_depth_error(text)) return *too_deep;
  ErrorOnlySax sax;
  // The last two arguments make text after the value an error and refuse comments.
  SortedJson::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true, false);
  return sax.error;
}

// Copies the value member by member, one recursive call for each level of nesting.
Json to_json(const SortedJson& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, member] : value.items()) out[key] = to_json(member);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(to_json(element));
    return out;
  }
  if (value.is_string()) return value.get_ref<const std::string&>();
  if (value.is_boolean()) return value.get<bool>();
  // Must come before the signed test, because is_number_integer is true for unsigned values too:
  // 18446744073709551615 would go through int64_t and come out as -1.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return value.get<double>();
  if (value.is_binary()) return Json::binary(value.get_binary());
  // Reached for null, and for a discarded value.
  return nullptr;
}

// The error text tells the cases apart: "not signed in", "request failed: ...", "HTTP 404 Not
// Found" or "bad response: ...". Being signed out sends nothing and logs nothing.
Result<Json> site_get(platform::App& app, std::string_view path) {
  auto token = load_session_token();
  if (!token) return fail("not signed in");
  platform::HttpRequest request;
  request.method = "GET";
  request.url = service_base_url() + std::string(path);
  request.bearer = *token;
  request.headers = client_identification_headers();
  request.timeout = kServiceRequestTimeout;

  const std::string what = "GET " + std::string(path);
  // Passing `success` as read_body leaves the body of an error status unread; here the status
  // alone makes the message.
  Exchange ex = send(app, request, *token, &success);
  if (!ex.head_seen) {
    write_failure(what, " failed: " + ex.error.value_or(""));
    return fail("request failed: " + ex.error.value_or(""));
  }
  // Tested before ex.error, so that an error reported because the body was declined does not hide
  // the status.
  if (!success(ex.status)) {
    write_failure(what, " -> HTTP " + status_text(ex.status));
    return fail("HTTP " + status_text(ex.status));
  }
  std::string err;
  if (ex.error) {
    err = *ex.error;
  } else if (auto value = json_from_slice<SortedJson>(ex.body)) {
    // Only a body that parses counts as an answer; a 200 with an HTML page keeps the request in
    // the failed state.
    write_answer(what);
    return to_json(*value);
  } else {
    // json_from_slice gave no value, so the text is parsed a second time just to learn the reason.
    err = json_error_text(ex.body);
  }
  write_failure(what, " returned non-JSON body: " + err);
  return fail("bad response: " + err);
}

// Unlike site_get, this reads the body whatever the status, because a refusal may explain itself
// in an "error" member.
Result<Json> site_post(platform::App& app, std::string_view path, const SortedJson& body) {
  auto token = load_session_token();
  if (!token) return fail("not signed in");
  platform::HttpRequest request;
  request.method = "POST";
  request.url = service_base_url() + std::string(path);
  request.bearer = *token;
  request.headers = client_identification_headers();
  request.timeout = kServiceRequestTimeout;
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = json_to_string(body);

  const std::string what = "POST " + std::string(path);
  Exchange ex = send(app, request, *token, [](int) { return true; });
  if (!ex.head_seen) {
    write_failure(what, " failed: " + ex.error.value_or(""));
    return fail("request failed: " + ex.error.value_or(""));
  }
  std::optional<SortedJson> value;
  // Stays empty after a broken or oversized transfer, so a partial body is never parsed.
  if (!ex.error) value = json_from_slice<SortedJson>(ex.body);
  if (success(ex.status)) {
    if (value) {
      write_answer(what);
      return to_json(*value);
    }
    write_failure(what, " returned non-JSON body");
    return fail("bad response");
  }
  // The fallback message. A 409 with {"error":"name taken"} returns "name taken"; without a string
  // in "error" the caller gets "HTTP 409 Conflict". The log line has the status in both cases.
  std::string msg = "HTTP " + status_text(ex.status);
  if (value && value->is_object()) {
    auto it = value->find("error");
    if (it != value->end() && it->is_string()) msg = it->get<std::string>();
  }
  write_failure(what, " -> HTTP " + status_text(ex.status) + ": " + msg);
  return fail(msg);
}

// Afterwards a failure that was already logged is logged once more, and a request that recovers is
// not announced.
void forget_site_failures() {
  std::lock_guard lock(g_failures_mutex);
  g_failures.clear();
}

// Cannot fail: being signed out, a transport error, an error status or a bad body all become
// {"connected": false}. The reason is left to the log line that site_get writes.
Json site_get_voice(platform::App& app, std::string_view path) {
  auto value = site_get(app, path);
  if (value) return std::move(*value);
  Json placeholder = Json::object();
  placeholder["connected"] = false;
  return placeholder;
}

}  // namespace tarn::account
