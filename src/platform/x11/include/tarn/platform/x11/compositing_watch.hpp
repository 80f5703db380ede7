// Whether a compositing manager runs on the X screen: the owner of the selection
// `_NET_WM_CM_S<screen>` (EWMH), followed as compositors come and go.
#pragma once

#include <functional>
#include <memory>

#include "tarn/platform/result.hpp"

namespace tarn::platform::x11 {

class CompositingManagerWatch {
 public:
  // Follows the selection on `display`'s default screen ($DISPLAY when null or empty), on a
  // connection and a thread ("compositor-watch") of its own. `on_change` runs on that thread: once
  // at the start with the present answer, then at every change.
  static Result<std::unique_ptr<CompositingManagerWatch>> start(std::function<void(bool running)> on_change,
                                                                const char* display = nullptr);
  ~CompositingManagerWatch();  // stops following
  CompositingManagerWatch(const CompositingManagerWatch&) = delete;
  CompositingManagerWatch& operator=(const CompositingManagerWatch&) = delete;

 private:
  struct Session;
  explicit CompositingManagerWatch(std::unique_ptr<Session> session);
  std::unique_ptr<Session> session_;
};

}  // namespace tarn::platform::x11
