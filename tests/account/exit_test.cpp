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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "raw_http.hpp"
#include "tarn/account/login.hpp"
#include "tarn/platform/memory_app.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tarn;

std::atomic<int> answered{0};

// The threads of this process that serve a loopback server (the HTTP library names its own).
int server_threads_running() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("MHD")) ++count;
  }
  return count;
}

struct Sentinel {
  ~Sentinel() {
    if (int running = server_threads_running(); running > 0) {
      std::fprintf(stderr, "%d callback server threads still run while the state they use is destroyed\n", running);
      std::_Exit(1);
    }
    std::this_thread::sleep_for(50ms);  // an answer already on its way is read first
    const int before = answered.load();
    std::this_thread::sleep_for(300ms);  // many callbacks' time for a server still running
    if (answered.load() != before) {
      std::fputs("the callback thread still answers while the state it uses is destroyed\n", stderr);
      std::_Exit(1);
    }
  }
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
  // Sends callbacks until the process ends; never joined.
  std::thread([port] {
    const std::string request = "GET /callback?token=a.b.c&state=wrong HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(port) + "\r\n\r\n";
    for (;;) {
      test::Raw client(port);
      if (!client.connected()) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      for (int i = 0; i < 32 && client.send(request); ++i) {
        auto response = client.read_response(false, 2s);
        if (!response) break;
        if (response->status == 200) ++answered;
      }
    }
  }).detach();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (answered < 200 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  if (answered < 200) {
    std::fputs("the callback server answered no callbacks\n", stderr);
    return 2;
  }
  if (server_threads_running() == 0) {
    std::fputs("no server thread found by its name\n", stderr);
    return 2;
  }
  return 0;  // exit while the callback thread is busy
}
