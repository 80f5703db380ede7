/*
 * Checks the tray menu and the notice a second start shows, against an in-memory app that records
 * what was asked of it. The cases call the recorded tray's handlers directly and answer the dialog
 * in the user's place, then read the effects back as events, HUD visibility and exit code. Cases
 * that toggle the HUD build its window first.
 */
#include "tarn/shell/tray.hpp"

#include <gtest/gtest.h>

#include "shell_fixture.hpp"
#include "tarn/context/context.hpp"
#include "tarn/shell/hud_window.hpp"
#include "tarn/shell/single_instance.hpp"

namespace tarn::shell::testing {
namespace {

class TrayTest : public ShellFixture {};

TEST_F(TrayTest, MenuIconAndTooltip) {
  // Four bytes a pixel, so a 32 x 32 icon holds 4096; a uniform fill will do because the buffer is
  // only compared as a whole.
  platform::TrayImage icon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0x7f)};
  ASSERT_TRUE(setup_tray(*app, icon));
  auto tray = app->tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "main-tray");
  EXPECT_EQ(tray->tooltip, "Tarn Desktop Companion");
  EXPECT_FALSE(tray->menu_on_left_click);
  EXPECT_EQ(tray->icon.rgba, icon.rgba);
  std::vector<std::string> menu;
  // Flattened to one string per entry, so a single comparison covers ids, texts, order and where
  // the separators fall.
  for (const auto& item : tray->menu) menu.push_back(item.separator ? "---" : item.id + "=" + item.text);
  EXPECT_EQ(menu, (std::vector<std::string>{"hud=Toggle HUD", "---", "mute=Toggle mute", "deafen=Toggle deafen", "---",
                                            "quit=Quit"}));
}

TEST_F(TrayTest, TheIconComesFromTheManagedContextWhenThereIsOne) {
  auto context = std::make_shared<context::AppContext>();
  context->default_window_icon = platform::TrayImage{1, 1, {1, 2, 3, 4}};
  // Managed before setup_tray, which gets no icon argument here and has to find this one.
  app->manage_app_state(context);
  ASSERT_TRUE(setup_tray(*app));
  EXPECT_EQ(app->tray()->icon.rgba, (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

TEST_F(TrayTest, AFailureIsReturned) {
  app->fail_tray = true;
  auto result = setup_tray(*app);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "no system tray available");
}

TEST_F(TrayTest, MenuItems) {
  ASSERT_TRUE(setup_tray(*app));
  ASSERT_TRUE(build_hud_window(*app));
  auto choose = [&](const std::string& id) { app->tray()->on_menu_event(id); };

  choose("mute");
  choose("deafen");
  // Ids match exactly: the wrong case and the empty id do nothing, so four choices leave two
  // events.
  choose("Mute");
  choose("");
  auto events = app->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "voice-action");
  EXPECT_EQ(json_to_string(events[0].payload), R"({"action":"toggleMic","pressed":true})");
  EXPECT_EQ(json_to_string(events[1].payload), R"({"action":"toggleDeafen","pressed":true})");
  EXPECT_FALSE(app->exit_code());

  choose("hud");
  EXPECT_TRUE(visible());
  // A left click toggles just as the "hud" item does.
  app->tray()->on_left_button_up();
  EXPECT_FALSE(visible());  // two toggles return to the first state

  choose("hud");
  choose("quit");  // even while interactive
  EXPECT_EQ(app->exit_code(), 0);
}

TEST_F(TrayTest, OneNoticeAtATimeAndEachAnswerActsAlone) {
  ASSERT_TRUE(build_hud_window(*app));
  for (int i = 0; i < 3; ++i) on_second_instance(app);
  auto dialogs = app->dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "Already running");
  EXPECT_EQ(dialogs[0].message, "Tarn Desktop Companion is already running.");
  EXPECT_EQ(dialogs[0].ok_label, "Open HUD");
  EXPECT_EQ(dialogs[0].cancel_label, "Dismiss");
  EXPECT_EQ(app->open_dialog_count(), 1u);
  EXPECT_EQ(app->dialog_raises(), 2u);  // the later starts bring it to the front
  EXPECT_FALSE(visible());  // nothing until an answer

  app->answer_dialog(false);
  EXPECT_FALSE(visible());
  EXPECT_EQ(app->open_dialog_count(), 0u);

  // Once answered, the next start opens a notice of its own.
  on_second_instance(app);
  // dialogs() keeps the answered notices too, so this is a running total, unlike
  // open_dialog_count().
  EXPECT_EQ(app->dialogs().size(), 2u);
  app->answer_dialog(true);
  EXPECT_TRUE(visible());
  on_second_instance(app);
  app->answer_dialog(true);  // already interactive: no second change
  // Covers the whole test: one dismissal and two "Open HUD" answers made a single change.
  EXPECT_EQ(hud_events(), std::vector<bool>{true});
  EXPECT_FALSE(app->answer_dialog(true)) << "no notice left open";
}

}  // namespace
}  // namespace tarn::shell::testing
