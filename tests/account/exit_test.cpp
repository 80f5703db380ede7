// At exit the sign-in callback thread is stopped before the process-wide state it uses goes away.
//
// A sign-in is started so that the callback server listens, and a client sends callbacks with a
// wrong state without pause: each is answered with the failure page by the callback thread, which
// keeps listening. The program then returns from main while the client still sends. A sentinel
// whose destructor runs during exit after every handler registered later (stopping the callback
// server is one) and before `PENDING_LOGIN` and the answer pages are destroyed marks the moment:
// if the callback server's threads still run then, or it still answers after it, the program ends
// with status 1 (and a sanitizer build would report the use of the freed pages).
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "busy_server.hpp"
#include "tarn/account/login.hpp"
#include "tarn/platform/memory_app.hpp"

namespace {

using namespace tarn;

std::atomic<int> answered{0};

struct Sentinel {
  ~Sentinel() { test::check_stopped_at_exit("callback server", {}, answered); }
};

std::uint16_t port_of(const std::string& login_url) {
  auto at = login_url.find("127.0.0.1%3A");
  return at == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoi(login_url.substr(at + 12)));
}

}  // namespace

int main() {
  static Sentinel sentinel;  // destroyed after handlers registered from here on, before older statics
  auto app = platform::MemoryApp::create();
  if (auto started = account::start_login(*app); !started || app->opened_urls().empty()) {
    std::fputs("the sign-in did not start\n", stderr);
    return 2;
  }
  const std::uint16_t port = port_of(app->opened_urls().back());
  // Sends callbacks until the process ends.
  test::keep_asking(port,
                    "GET /callback?token=a.b.c&state=wrong HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\n\r\n",
                    answered, true);
  return test::exit_while_busy("callback server", {}, answered);  // exit while the callback thread is busy
}
