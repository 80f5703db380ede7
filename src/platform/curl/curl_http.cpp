#include "tarn/platform/curl_http.hpp"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <map>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarn/platform/dev_build.hpp"
#include "tarn/platform/log.hpp"

namespace tarn::platform {

namespace {

// The DNS and TLS-session caches that every client of the process shares. Connections are not
// shared this way (libcurl's shared connection cache is not safe across threads): each client
// keeps a pool of easy handles instead, and each handle keeps its connections alive between
// requests.
class CurlShare {
 public:
  CurlShare() {
    curl_global_setup();
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlShare::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlShare::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  CURLSH* handle() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlShare*>(self)->mutexes_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CurlShare*>(self)->mutexes_[index(data)].unlock();
  }
  static std::size_t index(curl_lock_data data) {
    auto i = static_cast<std::size_t>(data);
    return i < kLocks ? i : 0;
  }
  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> mutexes_;
};

// One cache per trust configuration: a TLS session that one client verified
// against an extra authority must never be reused by a client that does not trust it.
// The shares live for the whole process: easy handles of worker threads may use them at exit.
CurlShare& curl_share(const std::string& extra_ca_file) {
  static std::mutex mutex;
  static auto* shares = new std::map<std::string, CurlShare*>();
  std::lock_guard lock(mutex);
  auto& share = (*shares)[extra_ca_file];
  if (!share) share = new CurlShare();
  return *share;
}

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};

std::vector<std::unique_ptr<X509, X509Free>> load_certificates(const std::string& file) {
  std::vector<std::unique_ptr<X509, X509Free>> certs;
  if (file.empty()) return certs;
  FILE* in = std::fopen(file.c_str(), "rb");
  if (!in) {
    log_stderr("[http] could not open the extra certificate authority file");
    return certs;
  }
  while (X509* cert = PEM_read_X509(in, nullptr, nullptr, nullptr)) certs.emplace_back(cert);
  std::fclose(in);
  if (certs.empty()) log_stderr("[http] no certificate in the extra certificate authority file");
  return certs;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// A header line must stay one line: a CR, LF or NUL in a value (a token decoded from a browser
// callback, say) would end it early or add a header of its own choosing.
bool header_value_ok(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool header_name_ok(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c <= 0x20 || c >= 0x7F || c == ':') return false;
  return true;
}

bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Transfer {
  const HttpRequest* request = nullptr;
  const HttpStream* stream = nullptr;
  HttpResponse response;
  bool head_done = false;  // the final response's head has been seen
  bool stopped = false;    // a handler asked to stop
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (t->head_done) return n;  // trailers
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();
    t->response.status = 0;
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      int status = 0;
      for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        status = status * 10 + (line[i] - '0');
      t->response.status = status;
    }
    return n;
  }
  if (trim(line).empty()) {
    int status = t->response.status;
    if (status >= 100 && status < 200) return n;  // interim answer; the real head follows
    if (t->request->follow_redirects && is_followed_redirect(status) && t->response.header("Location"))
      return n;  // curl follows it; the next head is the one that counts
    t->head_done = true;
    if (t->stream && t->stream->on_head && !t->stream->on_head(t->response)) {
      t->stopped = true;
      return 0;
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t->response.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t->head_done) return n;  // the body of a redirect that is being followed
  if (t->stream && t->stream->on_chunk) {
    if (!t->stream->on_chunk(std::string_view(data, n))) {
      t->stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
  t->response.body.append(data, n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stream && t->stream->on_progress && !t->stream->on_progress()) {
    t->stopped = true;
    return 1;
  }
  return 0;
}

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(CurlOptions options)
      : options_(std::move(options)),
        share_(&curl_share(options_.extra_ca_file)) {}

  ~CurlHttpClient() override {
    for (CURL* handle : idle_) curl_easy_cleanup(handle);
  }

  Result<HttpResponse> execute(const HttpRequest& request, const HttpStream* stream) override {
    // Refused before anything is sent; the text names neither the header nor its value.
    if (request.bearer && !header_value_ok(*request.bearer)) return fail("invalid HTTP header value");
    for (const auto& [name, value] : request.headers) {
      if (!header_name_ok(name)) return fail("invalid HTTP header name");
      if (!header_value_ok(value)) return fail("invalid HTTP header value");
    }
    CURL* curl = take_handle();
    if (!curl) return fail("could not create an HTTP request");
    std::unique_ptr<CURL, std::function<void(CURL*)>> easy(curl, [this](CURL* handle) { give_back(handle); });

    Transfer t;
    t.request = &request;
    t.stream = stream;
    char error[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(curl, CURLOPT_SHARE, share_->handle());
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    const long low_speed_bytes = request.min_rate ? request.min_rate->bytes_per_second : options_.low_speed_bytes;
    const auto low_speed_time = request.min_rate ? request.min_rate->window : options_.low_speed_time;
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, low_speed_bytes);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(low_speed_time.count()));
    if (request.timeout) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    if (stream && stream->on_progress) {
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
    if (!options_.extra_ca_file.empty()) {
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &CurlHttpClient::add_extra_cas);
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, this);
    }

    if (request.method == "HEAD") {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST") {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
    } else if (request.method != "GET") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, request.body->c_str());
      if (request.method == "GET") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "GET");
    }

    curl_slist* headers = nullptr;
    // The bearer header goes first; curl drops it when a redirect leads to another host.
    if (request.bearer) headers = curl_slist_append(headers, ("Authorization: Bearer " + *request.bearer).c_str());
    for (const auto& [name, value] : request.headers)
      headers = curl_slist_append(headers, (name + ": " + value).c_str());
    if (request.body) headers = curl_slist_append(headers, "Expect:");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);
    if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

    CURLcode code = curl_easy_perform(curl);
    if (t.stopped) return std::move(t.response);
    if (code != CURLE_OK) {
      std::string text = error[0] ? std::string(error) : std::string(curl_easy_strerror(code));
      // curl ends a transfer by its low-speed rule and by its time-outs with one code; only the
      // former says "too slow".
      if (code == CURLE_OPERATION_TIMEDOUT && text.starts_with("Operation too slow") && stream && stream->on_too_slow)
        stream->on_too_slow();
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      return fail(std::move(text));
    }
    if (!t.head_done) {
      // No final head passed through the callback (cannot normally happen): use what curl knows.
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      t.response.status = static_cast<int>(status);
    }
    return std::move(t.response);
  }

 private:
  static constexpr std::size_t kIdleHandles = 16;

  CURL* take_handle() {
    {
      std::lock_guard lock(pool_mutex_);
      if (!idle_.empty()) {
        CURL* handle = idle_.back();
        idle_.pop_back();
        return handle;
      }
    }
    return curl_easy_init();
  }

  // Back to the pool with its open connections; its options are cleared for the next request.
  void give_back(CURL* handle) {
    curl_easy_reset(handle);
    std::lock_guard lock(pool_mutex_);
    if (idle_.size() < kIdleHandles) {
      idle_.push_back(handle);
    } else {
      curl_easy_cleanup(handle);
    }
  }

  // Read when a TLS context is made, so an authority written after start-up (the local service
  // makes its own when it starts) is trusted from then on.
  static CURLcode add_extra_cas(CURL*, void* ssl_ctx, void* self) {
    auto* client = static_cast<CurlHttpClient*>(self);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (const auto& cert : load_certificates(client->options_.extra_ca_file)) X509_STORE_add_cert(store, cert.get());
    return CURLE_OK;
  }

  CurlOptions options_;
  CurlShare* share_;
  std::mutex pool_mutex_;
  std::vector<CURL*> idle_;
};

}  // namespace

void curl_global_setup() {
  static std::once_flag once;
  std::call_once(once, [] {
    // OpenSSL first, without its at-exit clean-up: exit() called by a library (Qt's X11 platform
    // does when the X server goes away) would otherwise free its state under task workers that
    // are inside TLS exchanges. Only the first initialisation decides this, so it comes before
    // curl's, which initialises OpenSSL as well. The process's end frees everything all the same.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

std::string CurlOptions::default_extra_ca_file() { return dev::extra_ca_file(); }

std::shared_ptr<HttpClient> make_curl_http_client(const CurlOptions& options) {
  return std::make_shared<CurlHttpClient>(options);
}

std::shared_ptr<HttpClient> curl_shared_http_client() {
  // Never destroyed: a task worker may still be inside a request while exit() destroys the statics.
  static const auto* client = new std::shared_ptr<HttpClient>(make_curl_http_client());
  return *client;
}

}  // namespace tarn::platform
