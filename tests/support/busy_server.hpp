// A loopback server kept busy while the program ends, and what is checked during exit: the
// programs that prove a server's threads stop before the process-wide state they use goes away.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "eventually.hpp"
#include "raw_http.hpp"

namespace tarn::test {

// The threads of this process that serve a loopback server: the HTTP library names its own
// "MHD…", and `own_name` is the server's own thread where it has one.
inline int server_threads_running(std::string_view own_name = {}) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("MHD") || (!own_name.empty() && name == own_name)) ++count;
  }
  return count;
}

// Sends `request` to 127.0.0.1:`port` over and over, on a thread of its own that is never joined,
// and counts the answers (only those with status 200 when `only_ok`).
inline void keep_asking(std::uint16_t port, std::string request, std::atomic<int>& answered, bool only_ok) {
  using namespace std::chrono_literals;
  std::thread([port, request = std::move(request), &answered, only_ok] {
    for (;;) {
      Raw client(port);
      if (!client.connected()) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      for (int i = 0; i < 32 && client.send(request); ++i) {
        auto response = client.read_response(false, 2s);
        if (!response) break;
        if (!only_ok || response->status == 200) ++answered;
      }
    }
  }).detach();
}

// Run during exit, once the server should have stopped: ends the program with status 1 when a
// thread of the server still runs, or when the server still answers.
inline void check_stopped_at_exit(const char* what, std::string_view own_name, const std::atomic<int>& answered) {
  using namespace std::chrono_literals;
  if (int running = server_threads_running(own_name); running > 0) {
    std::fprintf(stderr, "%d %s threads still run while the state they use is destroyed\n", running, what);
    std::_Exit(1);
  }
  std::this_thread::sleep_for(50ms);  // an answer already on its way is read first
  const int before = answered.load();
  std::this_thread::sleep_for(300ms);  // many requests' time for a server still running
  if (answered.load() != before) {
    std::fprintf(stderr, "the %s still answers while the state it uses is destroyed\n", what);
    std::_Exit(1);
  }
}

// Before the program returns: the server answered a good many requests and its threads are found
// by name, so the check at exit looks at a server that ran (status 2 otherwise).
inline int exit_while_busy(const char* what, std::string_view own_name, const std::atomic<int>& answered) {
  using namespace std::chrono_literals;
  if (!eventually([&] { return answered.load() >= 200; }, 10s, 1ms)) {
    std::fprintf(stderr, "the %s answered no requests\n", what);
    return 2;
  }
  if (server_threads_running(own_name) == 0) {
    std::fputs("no server thread found by its name\n", stderr);
    return 2;
  }
  return 0;
}

}  // namespace tarn::test
