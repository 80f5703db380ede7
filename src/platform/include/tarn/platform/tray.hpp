// The tray icon and its menu.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarn::platform {

struct TrayMenuItem {
  std::string id;    // empty for a separator
  std::string text;
  bool separator = false;
};

struct TrayImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // 8-bit RGBA, rows from the top
};

struct TraySpec {
  std::string id;
  TrayImage icon;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = false;
  std::function<void(const std::string& item_id)> on_menu_event;  // main thread
  std::function<void()> on_left_button_up;                        // main thread
};

}  // namespace tarn::platform
