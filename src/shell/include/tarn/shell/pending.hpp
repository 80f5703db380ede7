// Interim declarations of start-up steps whose subsystems are landing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tarn/platform/app.hpp"
#include "tarn/shell/keybinds.hpp"

namespace tarn::shell {

void on_second_instance(platform::AppHandle app);
std::unique_ptr<platform::GlobalShortcuts> make_global_shortcuts_service();
void on_global_shortcut(platform::App& app, const platform::Shortcut& shortcut, platform::ShortcutState state);
void start_global_input(platform::AppHandle app);
bool spawn_hud_watchdog(platform::AppHandle app);
Status setup_tray(platform::App& app);
Keybinds load_keybinds(platform::App& app);
void apply_keybinds(platform::App& app, const Keybinds& keybinds);
Result<std::shared_ptr<platform::Window>> build_hud_window(platform::App& app);
void on_hud_window_event(platform::App& app, platform::WindowEvent& event);
Result<std::filesystem::path> map_cache_dir(platform::App& app);
Result<std::uint16_t> start_map_asset_server(const std::filesystem::path& cache_dir);
void map_startup_refresh(platform::AppHandle app);
std::vector<std::string> load_open_popups(platform::App& app);
void restore_debug_popup(platform::AppHandle app, const std::string& label);

}  // namespace tarn::shell
