// A MemoryApp with the shared state registered, a two-monitor desktop and helpers to look at
// what the HUD asked of it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tarn/platform/memory_app.hpp"
#include "tarn/shell/app_state.hpp"
#include "tarn/shell/hud.hpp"
#include "tarn/shell/watchdog.hpp"

namespace tarn::shell::testing {

class ShellFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    app = platform::MemoryApp::create();
    app->manage_app_state(std::make_shared<AppState>());
    app->monitors = {platform::Monitor{0, 0, 1920, 1080, 1.0}, platform::Monitor{1920, 0, 2560, 1440, 1.0}};
    app->cursor = platform::PhysicalPoint{100, 100};
    game = app->add_native_window();
    app->set_foreground(game);
    hud_heartbeat_value().lock()->reset();  // process-wide: start every case passive
  }

  // A bare "hud" window, built the way the shell builds it.
  std::shared_ptr<platform::MemoryWindow> add_hud() {
    platform::WindowSpec spec;
    spec.label = kHudLabel;
    EXPECT_TRUE(app->build_window(spec));
    auto window = app->memory_window(kHudLabel);
    window->clear_requests();
    return window;
  }

  bool visible() { return app_state(*app).hud_record.lock()->visible; }
  std::optional<platform::NativeWindow> previous() { return app_state(*app).hud_record.lock()->previous_foreground; }
  bool heartbeat_set() { return hud_heartbeat_value().lock()->has_value(); }
  std::vector<bool> hud_events() {
    std::vector<bool> out;
    for (const auto& e : app->events_named(kHudStateEvent)) out.push_back(e.payload.at("visible").get<bool>());
    return out;
  }

  std::shared_ptr<platform::MemoryApp> app;
  platform::NativeWindow game = 0;
};

}  // namespace tarn::shell::testing
