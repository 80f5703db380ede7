// Keeps an always-on-top overlay above the full-screen window in front on X11 (the decision is
// `overlay_anchor`), on an XCB connection and a thread ("overlay-keeper") of its own, so that
// neither waits for the main thread: the overlay stays above a game even while the program's main
// thread is busy.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "tarn/platform/window.hpp"

namespace tarn::platform::qt {

class X11OverlayKeeper {
 public:
  // Starts watching for `overlay`; none when no X display can be opened.
  static std::unique_ptr<X11OverlayKeeper> start(NativeWindow overlay);
  ~X11OverlayKeeper();
  X11OverlayKeeper(const X11OverlayKeeper&) = delete;
  X11OverlayKeeper& operator=(const X11OverlayKeeper&) = delete;

  // The window the overlay is currently kept above (a transient of), if any.
  std::optional<NativeWindow> anchor() const;

 private:
  struct Session;
  X11OverlayKeeper(std::unique_ptr<Session> session, int wake_fd);
  void run();

  std::unique_ptr<Session> session_;
  int wake_fd_ = -1;
  std::atomic<NativeWindow> anchor_{0};
  std::thread thread_;
};

}  // namespace tarn::platform::qt
