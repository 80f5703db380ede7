#include "tarn/platform/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

namespace tarn::platform {

namespace fs = std::filesystem;

Status write_file_atomically(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  fs::path temp = path;
  temp += ".tmp" + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::strerror(errno));
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string text = std::strerror(errno);
      ::close(fd);
      ::unlink(temp.c_str());
      return fail(text);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    std::string text = std::strerror(errno);
    ::unlink(temp.c_str());
    return fail(text);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    std::string text = std::strerror(errno);
    ::unlink(temp.c_str());
    return fail(text);
  }
  return ok();
}

std::shared_ptr<JsonFileStore> JsonFileStore::open(fs::path path) {
  std::shared_ptr<JsonFileStore> store(new JsonFileStore(std::move(path)));
  std::ifstream in(store->path_, std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    if (auto parsed = json_from_slice<Json>(text.str()); parsed && parsed->is_object()) store->values_ = *parsed;
  }
  return store;
}

std::optional<Json> JsonFileStore::get(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

void JsonFileStore::set(std::string_view key, Json value) {
  std::lock_guard lock(mutex_);
  values_[std::string(key)] = std::move(value);
}

Status JsonFileStore::save() {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    text = json_to_string(values_, 2);
  }
  return write_file_atomically(path_, text);
}

}  // namespace tarn::platform
