// The settings store: a JSON object kept in memory and written to its file on `save`.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/platform/json.hpp"
#include "tarn/platform/result.hpp"

namespace tarn::platform {

class Store {
 public:
  virtual ~Store() = default;
  virtual std::optional<Json> get(std::string_view key) = 0;   // `store_get`
  virtual void set(std::string_view key, Json value) = 0;      // `store_set`
  virtual Status save() = 0;                                   // `store_save`
};

// The file-backed store: loaded once, written atomically (temporary file, then rename).
class JsonFileStore final : public Store {
 public:
  // Reads `path`; a missing or corrupt file starts from an empty object and is replaced on the
  // next save. A path that is no regular file of at most kSettingsFileMaxBytes (a pipe, a folder, a
  // device, a huge file) is not read but reported on stderr, and likewise starts from an empty
  // object. A file that is there but cannot be read starts from an empty object too, is reported on
  // stderr, and is never written over: every save fails with that text until the file can be read
  // again, and the save that then succeeds keeps what the file holds beside the values set since.
  // Temporary files of interrupted saves beside it are removed.
  static std::shared_ptr<JsonFileStore> open(std::filesystem::path path);

  std::optional<Json> get(std::string_view key) override;
  void set(std::string_view key, Json value) override;
  Status save() override;

 private:
  explicit JsonFileStore(std::filesystem::path path) : path_(std::move(path)) {}
  // Under `mutex_`, while the file was unreadable: reads it again; once it can be read, its values
  // become the base under those set since, and true is answered.
  bool take_back_file();
  std::filesystem::path path_;
  std::mutex mutex_;       // the values, the keys set and the unreadable text
  std::mutex save_mutex_;  // one write at a time
  Json values_ = Json::object();
  // While the file cannot be read: why (the text every save fails with), and the keys set since.
  std::optional<std::string> unreadable_;
  std::vector<std::string> set_keys_;
};

// The largest settings file that is read: far above what the program writes.
inline constexpr std::size_t kSettingsFileMaxBytes = 1024 * 1024;

// Why a settings file was not read. A damaged one (no regular file, too large) is replaced by the
// next save; an unreadable one (it is there, but its permissions, its owner or the disk keep it
// from being read) holds what the player set and is never written over while it stays so.
struct SettingsFileFault {
  bool unreadable = false;
  std::string text;  // "not a regular file", "larger than … bytes", or the system's text
};
using SettingsFileRead = std::expected<std::optional<std::string>, SettingsFileFault>;

// Reads a small file of settings: its bytes; nothing when it is missing; a fault when it is no
// regular file (a link to one is followed), holds more than `max_bytes`, or is there but cannot be
// looked at, opened or read. Never blocks on a pipe and never reads a byte past the limit.
SettingsFileRead read_settings_file(const std::filesystem::path& path, std::size_t max_bytes = kSettingsFileMaxBytes);

// The text that says a settings file cannot be read, what becomes of it and what to do:
// "{path} cannot be read ({err}): {consequence}; …".
std::string unreadable_settings_text(const std::filesystem::path& path, std::string_view err,
                                     std::string_view consequence);

// Writes `bytes` to `path` through a temporary file in the same folder and a rename, so a crash
// never leaves a torn file; creates missing parent folders. The folder is flushed after the rename
// (best effort), so the new file also survives a power cut. The temporary file is always a new
// file: a name that exists already (a link among them) is passed over for the next.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Removes what interrupted writes of `path` left beside it (a kill or a power cut between the
// temporary file and the rename): only regular files named as write_file_atomically names its
// temporary files for `path` ("<name>.tmp<pid>.<n>"), and none of a process that still runs,
// other than this one. Called when the file is first read, before anything writes it.
void remove_interrupted_writes(const std::filesystem::path& path);

// Flushes a folder's entries (a rename into it, say) to the disk.
Status sync_folder(const std::filesystem::path& dir);

}  // namespace tarn::platform
