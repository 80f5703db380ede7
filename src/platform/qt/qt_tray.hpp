// The tray icon and its context menu, from a platform::TraySpec.
#pragma once

#include "tarn/platform/result.hpp"
#include "tarn/platform/tray.hpp"

namespace tarn::platform::qt {

// Builds the icon and shows it for the life of the application (main thread, after the
// QApplication exists). The menu opens on a right click; a left click (Qt's "trigger") calls
// `on_left_button_up`. Without a tray host on the display the icon is kept and appears as soon
// as one starts; a line on the error stream says so. An icon image whose size does not match its
// pixels is an error.
Status build_qt_tray(const TraySpec& spec);

}  // namespace tarn::platform::qt
