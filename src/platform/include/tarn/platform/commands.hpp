// Command calls from the page: a name, a JSON object of arguments, the calling window, and a
// responder through which the call is answered exactly once, from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "tarn/platform/app.hpp"
#include "tarn/platform/json.hpp"

namespace tarn::platform {

class CommandResponder {
 public:
  virtual ~CommandResponder() = default;
  // The first answer wins; later ones are dropped.
  void resolve(Json value) {
    if (!answered_.exchange(true)) deliver(true, std::move(value));
  }
  void reject(std::string text) {
    if (!answered_.exchange(true)) deliver(false, Json(std::move(text)));
  }
  bool answered() const { return answered_; }

 protected:
  virtual void deliver(bool ok, Json value) = 0;

 private:
  std::atomic<bool> answered_{false};
};

struct CommandCall {
  std::string name;
  Json args;  // always an object
  std::string window_label;
  AppHandle app;  // the application handle of the calling window
  std::shared_ptr<CommandResponder> responder;
};

// Answers whether the name is one of the program's commands; an unhandled call is rejected by the
// bridge with "Command NAME not found".
using CommandHandler = std::function<bool(CommandCall&)>;

}  // namespace tarn::platform
