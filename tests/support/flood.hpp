// A local process that keeps a loopback server's connections taken: threads that hold open
// connections sending nothing and open a new one at once, as fast as they can, whenever the server
// closes one (refused on arrival or dropped later).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace tarn::test {

class ReconnectingFlood {
 public:
  // `connections` held at once in all, over `threads` threads.
  ReconnectingFlood(std::uint16_t port, std::size_t connections, std::size_t threads = 4) {
    for (std::size_t t = 0; t < threads; ++t) {
      const std::size_t share = connections / threads + (t < connections % threads ? 1 : 0);
      threads_.emplace_back([this, port, share] { run(port, share); });
    }
  }
  ~ReconnectingFlood() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }
  ReconnectingFlood(const ReconnectingFlood&) = delete;
  ReconnectingFlood& operator=(const ReconnectingFlood&) = delete;

  // Connections that the server has closed so far.
  std::size_t closed_by_server() const { return closed_.load(); }

 private:
  static int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void run(std::uint16_t port, std::size_t share) {
    std::vector<pollfd> held(share, pollfd{-1, POLLIN, 0});
    while (!stop_) {
      for (auto& entry : held)
        if (entry.fd < 0) entry.fd = connect_to(port);
      ::poll(held.data(), held.size(), 1);
      for (auto& entry : held) {
        if (entry.fd < 0 || entry.revents == 0) continue;
        // The server sent nothing, so anything to read means it closed (or reset) the connection.
        ::close(entry.fd);
        entry.fd = -1;
        ++closed_;
      }
    }
    for (auto& entry : held)
      if (entry.fd >= 0) ::close(entry.fd);
  }

  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> closed_{0};
  std::vector<std::thread> threads_;
};

}  // namespace tarn::test
