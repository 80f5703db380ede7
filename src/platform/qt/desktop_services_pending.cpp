// Interim: replaced by the desktop services as they land.
#include "qt_services.hpp"

namespace tarn::platform::qt {

// These definitions have the same signatures as those in desktop_services.cpp, so a program can
// link only one of the two files.
std::optional<NativeWindow> desktop_foreground_window() { return std::nullopt; }
bool desktop_set_foreground_window(NativeWindow) { return false; }
bool desktop_is_window(NativeWindow) { return false; }
void show_message_dialog(const DialogSpec&, std::function<void(bool)>) {}
Status build_system_tray(const TraySpec&) { return ok(); }
// Empty, but it completes the type for the destructor below.
struct SingleInstanceGuard::State {};
SingleInstanceGuard::SingleInstanceGuard(std::string) {}
SingleInstanceGuard::~SingleInstanceGuard() = default;
// Always true, so run() goes on to start the application.
bool SingleInstanceGuard::acquire() { return true; }
void SingleInstanceGuard::on_second_instance(std::function<void()>) {}
void install_window_state(App&, std::filesystem::path, std::vector<std::string>) {}

}  // namespace tarn::platform::qt
