#include "tarn/platform/store.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <optional>
#include <string_view>
#include <cerrno>
#include <cstring>
#include <algorithm>
#include <system_error>
#include <vector>

#include "tarn/platform/log.hpp"

namespace tarn::platform {

namespace fs = std::filesystem;

Status write_file_atomically(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  // A name of its own per write, so two writers never share a temporary file. Only a file that
  // this write creates is written: whatever already has the name (a link planted there, say) is
  // passed over and left alone.
  static std::atomic<unsigned> counter{0};
  constexpr int kNamesTried = 64;
  fs::path temp;
  int fd = -1;
  for (int tried = 0; fd < 0 && tried < kNamesTried; ++tried) {
    temp = path;
    temp += ".tmp" + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return fail(std::strerror(errno));
  }
  if (fd < 0) return fail("no free name for a temporary file beside " + path.filename().string());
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
  // The file is in place either way; a folder that cannot be flushed only loses durability.
  (void)sync_folder(path.has_parent_path() ? path.parent_path() : fs::path("."));
  return ok();
}

namespace {

// "<digits>.<digits>" after "<name>.tmp": the process and the write that made the file.
std::optional<pid_t> temp_file_writer(std::string_view name, std::string_view file_name) {
  const std::string prefix = std::string(file_name) + ".tmp";
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  auto dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return std::nullopt;
  auto digits = [](std::string_view text) {
    return text.size() <= 10 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(rest.substr(0, dot)) || !digits(rest.substr(dot + 1))) return std::nullopt;
  long long pid = std::stoll(std::string(rest.substr(0, dot)));
  if (pid <= 0 || pid > INT32_MAX) return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool other_process_runs(pid_t pid) {
  if (pid == ::getpid()) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

void remove_interrupted_writes(const fs::path& path) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string file_name = path.filename().string();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    auto writer = temp_file_writer(it->path().filename().string(), file_name);
    if (!writer || other_process_runs(*writer)) continue;
    std::error_code ignored;
    if (!fs::is_regular_file(it->symlink_status(ignored))) continue;
    fs::remove(it->path(), ignored);
  }
}

Status sync_folder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  int code = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (code != 0) return fail(std::strerror(code));
  return ok();
}

SettingsFileRead read_settings_file(const fs::path& path, std::size_t max_bytes) {
  auto damaged = [](std::string text) { return std::unexpected(SettingsFileFault{false, std::move(text)}); };
  auto unreadable = [](int code) { return std::unexpected(SettingsFileFault{true, std::strerror(code)}); };
  auto missing = [](int code) { return code == ENOENT || code == ENOTDIR; };
  const std::string too_large = "larger than " + std::to_string(max_bytes) + " bytes";
  // Looked at before it is opened: a pipe or a device is never opened at all.
  struct stat seen {};
  if (::stat(path.c_str(), &seen) != 0) {
    if (missing(errno)) return std::optional<std::string>();
    return unreadable(errno);
  }
  if (!S_ISREG(seen.st_mode)) return damaged("not a regular file");
  if (static_cast<std::uint64_t>(seen.st_size) > max_bytes) return damaged(too_large);
  // Replaced in between: O_NONBLOCK keeps a pipe from holding up the open, and the descriptor is
  // looked at again.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (missing(errno)) return std::optional<std::string>();
    return unreadable(errno);
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &seen) != 0) return unreadable(errno);
  if (!S_ISREG(seen.st_mode)) return damaged("not a regular file");
  // Read to its end, but never past one byte over the limit: a file that grew is noticed.
  std::string text;
  char chunk[16 * 1024];
  while (text.size() <= max_bytes) {
    ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, max_bytes + 1 - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable(errno);
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  if (text.size() > max_bytes) return damaged(too_large);
  return std::optional<std::string>(std::move(text));
}

std::string unreadable_settings_text(const fs::path& path, std::string_view err, std::string_view consequence) {
  return path.string() + " cannot be read (" + std::string(err) + "): " + std::string(consequence) +
         "; give your own user read and write access to it (chown, chmod u+rw)";
}

namespace {
constexpr std::string_view kUnreadableSettings = "the defaults are used and nothing is saved over it until it can be read";

Json object_of(const std::optional<std::string>& text) {
  if (!text) return Json::object();
  auto parsed = json_from_slice<Json>(*text);
  return parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
}
}  // namespace

std::shared_ptr<JsonFileStore> JsonFileStore::open(fs::path path) {
  std::shared_ptr<JsonFileStore> store(new JsonFileStore(std::move(path)));
  remove_interrupted_writes(store->path_);
  auto text = read_settings_file(store->path_);
  if (!text && text.error().unreadable) {
    store->unreadable_ = unreadable_settings_text(store->path_, text.error().text, kUnreadableSettings);
    log_stderr("[settings] " + *store->unreadable_);
  } else if (!text) {
    // Treated as a damaged file: empty in memory, and replaced only by the next save.
    log_stderr("[settings] " + store->path_.string() + " is " + text.error().text + "; the defaults are used");
  } else {
    store->values_ = object_of(*text);
  }
  return store;
}

bool JsonFileStore::take_back_file() {
  auto text = read_settings_file(path_);
  if (!text && text.error().unreadable) return false;
  Json values = object_of(text ? *text : std::optional<std::string>());
  for (const auto& key : set_keys_) values[key] = values_[key];
  values_ = std::move(values);
  unreadable_.reset();
  set_keys_.clear();
  return true;
}

std::optional<Json> JsonFileStore::get(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

void JsonFileStore::set(std::string_view key, Json value) {
  std::lock_guard lock(mutex_);
  if (unreadable_ && std::find(set_keys_.begin(), set_keys_.end(), key) == set_keys_.end()) set_keys_.emplace_back(key);
  values_[std::string(key)] = std::move(value);
}

namespace {
// Objects below the top level are written with their members in ascending order of their names.
Json sorted_members(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(sorted_members(item));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::string> keys;
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  Json out = Json::object();
  for (const auto& key : keys) out[key] = sorted_members(value.at(key));
  return out;
}
}  // namespace

Status JsonFileStore::save() {
  // Held through the write: saves from several threads land one after another, the last one last.
  std::lock_guard save_lock(save_mutex_);
  std::string text;
  {
    std::lock_guard lock(mutex_);
    // Never written over while it cannot be read: it holds what the player set.
    if (unreadable_ && !take_back_file()) return fail(*unreadable_);
    Json out = Json::object();
    for (auto it = values_.begin(); it != values_.end(); ++it) out[it.key()] = sorted_members(it.value());
    text = json_to_string(out, 2);
  }
  return write_file_atomically(path_, text);
}

}  // namespace tarn::platform
