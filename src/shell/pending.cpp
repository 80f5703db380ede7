// Interim start-up steps, replaced as their subsystems land.
#include "tarn/shell/pending.hpp"

namespace tarn::shell {

__attribute__((weak)) void on_second_instance(platform::AppHandle) {}
__attribute__((weak)) std::unique_ptr<platform::GlobalShortcuts> make_global_shortcuts_service() { return nullptr; }
__attribute__((weak)) void on_global_shortcut(platform::App&, const platform::Shortcut&, platform::ShortcutState) {}
__attribute__((weak)) void start_global_input(platform::AppHandle) {}
__attribute__((weak)) bool spawn_hud_watchdog(platform::AppHandle) { return false; }
__attribute__((weak)) Status setup_tray(platform::App&) { return ok(); }
__attribute__((weak)) Keybinds load_keybinds(platform::App&) { return {}; }
__attribute__((weak)) void apply_keybinds(platform::App&, const Keybinds&) {}
__attribute__((weak)) Result<std::shared_ptr<platform::Window>> build_hud_window(platform::App& app) {
  platform::WindowSpec spec;
  spec.label = "hud";
  spec.url = "index.html";
  spec.title = "Tarn HUD";
  spec.inner_size = platform::LogicalSize{800, 600};
  spec.transparent = true;
  spec.decorations = false;
  spec.focused = false;
  return app.build_window(spec);
}
__attribute__((weak)) void on_hud_window_event(platform::App&, platform::WindowEvent& event) {
  if (event.kind == platform::WindowEventKind::CloseRequested && event.prevent_close) event.prevent_close();
}
__attribute__((weak)) Result<std::filesystem::path> map_cache_dir(platform::App&) { return fail("not yet"); }
__attribute__((weak)) Result<std::uint16_t> start_map_asset_server(const std::filesystem::path&) { return fail("not yet"); }
__attribute__((weak)) void map_startup_refresh(platform::AppHandle) {}
__attribute__((weak)) std::vector<std::string> load_open_popups(platform::App&) { return {}; }
__attribute__((weak)) void restore_debug_popup(platform::AppHandle, const std::string&) {}

}  // namespace tarn::shell
