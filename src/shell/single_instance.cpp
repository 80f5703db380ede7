#include "tarn/shell/single_instance.hpp"

#include <memory>

#include "tarn/shell/hud.hpp"

namespace tarn::shell {

void on_second_instance(platform::AppHandle app) {
  if (!app) return;
  // One notice at a time: a further start brings the open one to the front.
  platform::DialogSpec spec{kAlreadyRunningTitle, kAlreadyRunningMessage, kOpenHudButton, kDismissButton, true};
  std::weak_ptr<platform::App> weak = app;
  app->message_dialog_show(spec, [weak](bool open_hud) {
    if (!open_hud) return;
    if (auto handle = weak.lock()) update_hud_visibility(*handle, true, true);
  });
}

}  // namespace tarn::shell
