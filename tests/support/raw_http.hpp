// A raw HTTP connection to a loopback server, so that tests control every byte of a request.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn::test {

class Raw {
 public:
  explicit Raw(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  // Ends the connection with a reset, unread data and all.
  void reset() {
    // Lingering for zero seconds makes close() send a reset in place of an orderly end. fd_ then
    // becomes -1 so that the destructor does not close the same number again.
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd_);
    fd_ = -1;
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
      // into a false result instead of a SIGPIPE.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  struct Response {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::string> header(std::string_view name) const {
      for (const auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
      return std::nullopt;
    }
  };

  // One response; nullopt when the server closed or nothing came within `wait`.
  std::optional<Response> read_response(bool head_only = false,
                                        std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(wait)) return std::nullopt;
    Response r;
    // The head keeps the line break of its last header, so the loop below finds one at the end of
    // each line.
    std::string head = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    // In "HTTP/1.1 200 OK" the status starts at offset 9.
    r.status = std::stoi(head.substr(9, 3));
    for (std::size_t at = head.find("\r\n") + 2; at < head.size();) {
      std::size_t nl = head.find("\r\n", at);
      std::string line = head.substr(at, nl - at);
      auto colon = line.find(':');
      r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      at = nl + 2;
    }
    // An answer to HEAD names a length but brings no body, so waiting for one would end in
    // nullopt.
    std::size_t length = head_only ? 0 : std::stoul(r.header("Content-Length").value_or("0"));
    while (buffer_.size() < length)
      if (!fill(wait)) return std::nullopt;
    r.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return r;
  }

  // True when the server closed the connection within `wait`.
  bool closed_by_server(std::chrono::milliseconds wait) {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
      char c[4096];
      ssize_t n = ::recv(fd_, c, sizeof c, 0);
      if (n <= 0) return true;
    }
  }

 private:
  bool fill(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

}  // namespace tarn::test
