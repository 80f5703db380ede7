// At exit the map asset server's thread is stopped before the process-wide state it uses goes away.
//
// A client asks for a cached layer without pause while the program returns from main. A sentinel
// whose destructor runs during exit after every handler registered later (stopping the asset
// server is one) and before older statics are destroyed marks the moment: if a thread of the
// server still runs then, or the server still answers after it, the program ends with status 1
// (and a sanitizer build reports the use of the freed statics that the file-name rule read: the
// first request makes them, after the server started, as in the program).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "raw_http.hpp"
#include "tarn/minimap/server.hpp"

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
    if (name == "map-assets" || name.starts_with("MHD")) ++count;
  }
  return count;
}

struct Sentinel {
  ~Sentinel() {
    if (int running = server_threads_running(); running > 0) {
      std::fprintf(stderr, "%d asset server threads still run while the state they use is destroyed\n", running);
      std::_Exit(1);
    }
    std::this_thread::sleep_for(50ms);  // an answer already on its way is read first
    const int before = answered.load();
    std::this_thread::sleep_for(300ms);  // many requests' time for a server still running
    if (answered.load() != before) {
      std::fputs("the asset server still answers while the state it uses is destroyed\n", stderr);
      std::_Exit(1);
    }
  }
};

}  // namespace

int main() {
  static Sentinel sentinel;  // destroyed after handlers registered from here on, before older statics
  const auto dir = std::filesystem::temp_directory_path() / ("tarn-map-exit-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "base.png") << "not really a picture";
  auto port = minimap::start_map_asset_server(dir);
  if (!port) {
    std::fputs("the asset server did not start\n", stderr);
    return 2;
  }
  // Asks until the process ends; never joined.
  std::thread([port = *port] {
    const std::string request = "GET /base.png HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    for (;;) {
      test::Raw client(port);
      if (!client.connected()) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      for (int i = 0; i < 32 && client.send(request); ++i) {
        auto response = client.read_response(false, 2s);
        if (!response) break;
        ++answered;
      }
    }
  }).detach();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (answered < 200 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  std::filesystem::remove_all(dir);  // later requests are answered 404
  if (answered < 200) {
    std::fputs("the asset server answered no requests\n", stderr);
    return 2;
  }
  if (server_threads_running() == 0) {
    std::fputs("no server thread found by its name\n", stderr);
    return 2;
  }
  return 0;  // exit while the server is busy
}
