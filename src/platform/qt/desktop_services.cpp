// The desktop services behind QtApp, over the X11 and Qt pieces.
#include "qt_dialog.hpp"
#include "qt_services.hpp"
#include "qt_single_instance.hpp"
#include "qt_tray.hpp"
#include "qt_window_state.hpp"
#include "x11_foreground.hpp"

namespace tarn::platform::qt {

std::optional<NativeWindow> desktop_foreground_window() { return x11_active_window(); }
bool desktop_set_foreground_window(NativeWindow window) { return x11_request_activation(window); }
bool desktop_is_window(NativeWindow window) { return x11_window_exists(window); }
void show_message_dialog(const DialogSpec& spec, std::function<void(bool)> on_answer) {
  show_qt_message_dialog(spec, std::move(on_answer));
}
Status build_system_tray(const TraySpec& spec) { return build_qt_tray(spec); }

// Defined here so that InstanceGuard stays a detail of this source file.
struct SingleInstanceGuard::State {
  InstanceGuard guard;
};
SingleInstanceGuard::SingleInstanceGuard(std::string identifier)
    : state_(new State{InstanceGuard(std::move(identifier))}) {}
// Defaulted here, after State is complete, because destroying the owned State needs its full type.
SingleInstanceGuard::~SingleInstanceGuard() = default;
// AppBuilder::run() calls this before it creates the web profile, and on false ends the process
// with code 0.
bool SingleInstanceGuard::acquire() { return state_->guard.acquire(); }
// Registered only after the application object exists, thus later than acquire().
void SingleInstanceGuard::on_second_instance(std::function<void()> callback) {
  state_->guard.on_second_instance(std::move(callback));
}

// The application argument goes unused: the Qt implementation needs just the file and the labels.
void install_window_state(App&, std::filesystem::path file, std::vector<std::string> denied_labels) {
  install_qt_window_state(std::move(file), std::move(denied_labels));
}

}  // namespace tarn::platform::qt
