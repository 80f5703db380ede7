// Window geometry kept across runs in ".window-state.json": size and position only (never the
// maximised state, visibility, decorations or full screen), for every window but the denied ones.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tarn/platform/result.hpp"

class QWidget;

namespace tarn::platform::qt {

// Logical pixels: the inner rectangle (without the window manager's frame).
struct SavedGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const SavedGeometry&) const = default;
};

class WindowStateFile {
 public:
  // Reads `file`; a missing or corrupt file, or an entry of the wrong shape, is simply not there.
  // A path that is no regular file of at most kSettingsFileMaxBytes (a pipe, a folder, a huge
  // file) is not read but reported on stderr, and likewise restores nothing. A file that is there
  // but cannot be read restores nothing, is reported on stderr and is never written over: every
  // save fails with that text until it can be read again.
  WindowStateFile(std::filesystem::path file, std::vector<std::string> denied_labels);

  bool denied(const std::string& label) const;
  std::optional<SavedGeometry> get(const std::string& label) const;
  // Remembers the geometry in memory; denied labels and empty sizes are ignored.
  void put(const std::string& label, const SavedGeometry& geometry);
  // Writes the whole file atomically (temporary file, then rename).
  Status save();
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  std::vector<std::string> denied_;
  std::map<std::string, SavedGeometry> entries_of(const std::string& text) const;
  mutable std::mutex mutex_;
  std::map<std::string, SavedGeometry> entries_;
  // While the file cannot be read: why (the text every save fails with), and the windows put since.
  std::optional<std::string> unreadable_;
  std::set<std::string> put_since_;
};

// Restores `window`'s saved geometry (the position only when it still lies on a screen) and keeps
// it up to date: recorded on every move and resize, written shortly after and when the window
// closes or the application quits. Main thread. Does nothing for a denied label.
void track_window_geometry(QWidget* window, const std::string& label, std::shared_ptr<WindowStateFile> state);

// Application-wide: every top-level widget that carries its window label in the property
// "tarnWindowLabel" is tracked from its first show; the denied labels are left alone.
void install_qt_window_state(std::filesystem::path file, std::vector<std::string> denied_labels);

}  // namespace tarn::platform::qt
