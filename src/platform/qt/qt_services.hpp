// The desktop services behind QtApp: foreground window, dialogs, tray, single-instance guard,
// window-geometry persistence.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarn/platform/app.hpp"

namespace tarn::platform::qt {

std::optional<NativeWindow> desktop_foreground_window();
bool desktop_set_foreground_window(NativeWindow window);
bool desktop_is_window(NativeWindow window);

// Shows a non-modal dialog (main thread); `on_answer` runs on a thread of its own.
void show_message_dialog(const DialogSpec& spec, std::function<void(bool)> on_answer);

// Main thread.
Status build_system_tray(const TraySpec& spec);

class SingleInstanceGuard {
 public:
  explicit SingleInstanceGuard(std::string identifier);
  ~SingleInstanceGuard();
  // True for the first copy; a later copy tells the running one and answers false.
  bool acquire();
  void on_second_instance(std::function<void()> callback);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Keeps the size and position of every window but the denied ones in `file`.
void install_window_state(App& app, std::filesystem::path file, std::vector<std::string> denied_labels);

}  // namespace tarn::platform::qt
