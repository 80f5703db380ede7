// Global input on a real X server (a private Xvfb): the hook thread over the X11 backend and the
// global hotkeys on Qt's connection, driven with real (Xvfb device) and injected (XTEST) input,
// while a stand-in for the game ("theisle-fake") has the focus.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>

#include <algorithm>
#include <csignal>
#include <thread>

#include "keymap.hpp"
#include "tarn/input/actions.hpp"
#include "tarn/input/binding.hpp"
#include "tarn/input/hook.hpp"
#include "tarn/input/keybinds.hpp"
#include "tarn/platform/memory_app.hpp"
#include "tarn/platform/x11/x11.hpp"
#include "tarn/shell/app_state.hpp"
#include "xtest_support.hpp"

namespace tarn::input {
namespace {

using namespace std::chrono_literals;
using platform::KeyCode;
using x11test::Driver;
using x11test::Process;

x11test::Xvfb* g_xvfb = nullptr;
Process* g_game = nullptr;
xcb_window_t g_game_window = 0;
Driver* g_driver = nullptr;
std::shared_ptr<platform::MemoryApp> g_app;

void pump_qt(std::chrono::milliseconds for_how_long) {
  const auto until = std::chrono::steady_clock::now() + for_how_long;
  do {
    if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(1ms);
  } while (std::chrono::steady_clock::now() < until);
}

std::vector<std::string> events_named(std::string_view name) {
  std::vector<std::string> out;
  for (const auto& e : g_app->events_named(name)) out.push_back(e.payload.dump());
  return out;
}

// Waits until `count` events of that name arrived (or 3 s passed), then a little longer to see
// that no more come.
std::vector<std::string> settle(std::string_view name, std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (events_named(name).size() < count && std::chrono::steady_clock::now() < until) pump_qt(2ms);
  pump_qt(150ms);
  return events_named(name);
}

const std::string kPttDown = R"({"action":"pushToTalk","pressed":true})";
const std::string kPttUp = R"({"action":"pushToTalk","pressed":false})";

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class X11Input : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(g_driver, nullptr) << "no X server for the test";
    apply(shell::Keybinds{"", "", "", "", "", true});
    g_driver->set_active_window(g_game_window);
    g_driver->set_blank_cursor(g_game_window, true);
    pump_qt(50ms);
    g_game->lines_for(20ms);  // forget what the game saw so far
    g_app->clear_events();
    shell::app_state(*g_app).hud_record.lock()->visible = false;
  }
  // Applies and gives the hook thread a few cycles to pick the table up.
  static void apply(const shell::Keybinds& keybinds) {
    apply_keybinds(*g_app, keybinds);
    pump_qt(60ms);
  }
  std::string key_line(const char* what, KeyCode key) {
    return std::string("key ") + what + " " + std::to_string(g_driver->keycode(key));
  }
};

// Every key of the table is found on the server's keyboard through its XKB name, and the
// modifier keys are known as such.
TEST_F(X11Input, EveryKeyOfTheTableHasAKeycode) {
  platform::x11::KeyMap keymap;
  ASSERT_TRUE(keymap.load(g_driver->connection()));
  std::vector<std::string> missing;
  for (const auto key : platform::kAllKeys) {
    const auto codes = keymap.keycodes_of(key);
    if (codes.empty()) {
      missing.emplace_back(platform::key_web_code(key));
      continue;
    }
    EXPECT_EQ(keymap.key_of(codes.front()), key);
    EXPECT_EQ(keymap.virtual_key_of(codes.front()), platform::key_virtual_key(key));
  }
  EXPECT_TRUE(missing.empty()) << ::testing::PrintToString(missing);
  EXPECT_EQ(keymap.modifier_bits_of(g_driver->keycode(KeyCode::ControlRight)), MOD_CTRL);
  EXPECT_EQ(keymap.modifier_bits_of(g_driver->keycode(KeyCode::AltLeft)), MOD_ALT);
  EXPECT_EQ(keymap.modifier_bits_of(g_driver->keycode(KeyCode::ShiftRight)), MOD_SHIFT);
  EXPECT_EQ(keymap.modifier_bits_of(g_driver->keycode(KeyCode::MetaLeft)), MOD_WIN);
  EXPECT_EQ(keymap.modifier_bits_of(g_driver->keycode(KeyCode::KeyA)), 0);
}

// The Xvfb mouse has three buttons: the middle one stands for the mouse bindings here.
TEST_F(X11Input, MouseButtonPushToTalkPressesAndReleasesOnce) {
  // With a modifier under capture the button is withheld from the game.
  apply(shell::Keybinds{"Shift+MouseMiddle", "", "", "", "", true});
  g_driver->key(KeyCode::ShiftLeft, true);
  g_driver->button(2, true);
  pump_qt(100ms);
  g_driver->key(KeyCode::ShiftLeft, false);  // the modifier first: the release still fires
  g_driver->button(2, false);
  EXPECT_EQ(settle("voice-action", 2), (std::vector<std::string>{kPttDown, kPttUp}));
  EXPECT_FALSE(has_line(g_game->lines_for(100ms), "button press 2"));

  // Without the modifier: no match, and the game gets the click.
  g_app->clear_events();
  g_driver->button(2, true);
  g_driver->button(2, false);
  pump_qt(150ms);
  EXPECT_TRUE(events_named("voice-action").empty());
  EXPECT_TRUE(has_line(g_game->lines_for(100ms), "button press 2"));

  // A bare middle button never withholds the click.
  apply(shell::Keybinds{"MouseMiddle", "", "", "", "", true});
  g_driver->button(2, true);
  g_driver->button(2, false);
  EXPECT_EQ(settle("voice-action", 2), (std::vector<std::string>{kPttDown, kPttUp}));
  EXPECT_TRUE(has_line(g_game->lines_for(100ms), "button press 2"));
}

TEST_F(X11Input, InjectedInputNeverMatches) {
  apply(shell::Keybinds{"Mouse4", "", "", "", "F2", false});
  g_driver->injected_button(8, true);
  g_driver->injected_button(8, false);
  g_driver->injected_key(KeyCode::F2, true);
  g_driver->injected_key(KeyCode::F2, false);
  ASSERT_EQ(std::system("xdotool click 8 key F2 >/dev/null 2>&1"), 0);
  pump_qt(200ms);
  EXPECT_TRUE(events_named("voice-action").empty());
  EXPECT_TRUE(events_named("hud-state").empty());
  // Injected keys are not withheld either: the game got them.
  EXPECT_TRUE(has_line(g_game->lines_for(100ms), key_line("press", KeyCode::F2)));
}

TEST_F(X11Input, HookedKeyHeldWhileTypingAlsoWithNumLock) {
  apply(shell::Keybinds{"KeyV", "", "", "", "F1", false});
  for (const bool num_lock : {false, true}) {
    SCOPED_TRACE(num_lock ? "NumLock on" : "NumLock off");
    if (num_lock) g_driver->tap(KeyCode::NumLock);
    g_app->clear_events();
    g_game->lines_for(20ms);
    g_driver->key(KeyCode::KeyV, true);
    pump_qt(100ms);
    g_driver->tap(KeyCode::KeyA);
    g_driver->tap(KeyCode::KeyB);
    pump_qt(700ms);  // long enough for the server's auto-repeat
    g_driver->key(KeyCode::KeyV, false);
    EXPECT_EQ(settle("voice-action", 2), (std::vector<std::string>{kPttDown, kPttUp}));
    const auto seen = g_game->lines_for(100ms);
    EXPECT_TRUE(has_line(seen, key_line("press", KeyCode::KeyA)));
    EXPECT_TRUE(has_line(seen, key_line("press", KeyCode::KeyB)));
    EXPECT_TRUE(has_line(seen, key_line("press", KeyCode::KeyV)));  // push-to-talk keys keep typing
  }
  g_driver->tap(KeyCode::NumLock);

  // The HUD toggle key is withheld from the game.
  g_game->lines_for(20ms);
  g_driver->tap(KeyCode::F1);
  EXPECT_EQ(settle("hud-state", 1), (std::vector<std::string>{R"({"visible":true})"}));
  EXPECT_FALSE(has_line(g_game->lines_for(100ms), key_line("press", KeyCode::F1)));
}

TEST_F(X11Input, AllFiveActionsFireWhicheverWindowHasTheFocus) {
  apply(shell::Keybinds{"KeyT", "Alt+KeyM", "MouseMiddle", "Control+Shift+Digit4", "F1", false});
  for (const bool game_focused : {false, true}) {
    SCOPED_TRACE(game_focused ? "the game focused" : "another window focused");
    g_driver->focus(game_focused ? g_game_window : g_driver->make_window());
    g_app->clear_events();
    shell::app_state(*g_app).hud_record.lock()->visible = false;
    g_driver->tap(KeyCode::KeyT);
    g_driver->key(KeyCode::AltLeft, true);
    g_driver->tap(KeyCode::KeyM);
    g_driver->key(KeyCode::AltLeft, false);
    g_driver->button(2, true);
    g_driver->button(2, false);
    g_driver->key(KeyCode::ControlLeft, true);
    g_driver->key(KeyCode::ShiftRight, true);
    g_driver->tap(KeyCode::Digit4);
    g_driver->key(KeyCode::ShiftRight, false);
    g_driver->key(KeyCode::ControlLeft, false);
    g_driver->tap(KeyCode::F1);
    EXPECT_EQ(settle("voice-action", 6),
              (std::vector<std::string>{kPttDown, kPttUp, R"({"action":"pushToMute","pressed":true})",
                                        R"({"action":"pushToMute","pressed":false})",
                                        R"({"action":"toggleMic","pressed":true})",
                                        R"({"action":"toggleDeafen","pressed":true})"}));
    EXPECT_EQ(settle("hud-state", 1), (std::vector<std::string>{R"({"visible":true})"}));
  }
}

// The sum of the "mouse-delta" events so far.
std::pair<int, int> motion_total() {
  std::pair<int, int> sum{0, 0};
  for (const auto& e : g_app->events_named("mouse-delta")) {
    sum.first += e.payload["dx"].get<int>();
    sum.second += e.payload["dy"].get<int>();
  }
  return sum;
}

// `n` real moves of (dx, dy), a little apart, then time for the last cycle.
void moves(int n, int dx, int dy) {
  for (int i = 0; i < n; ++i) {
    g_driver->move(dx, dy);
    std::this_thread::sleep_for(3ms);
  }
  pump_qt(100ms);
}

// Another stand-in for the game, on top of the first one, named the active window; it goes away
// with the object.
struct ExtraGame {
  Process process;
  xcb_window_t window = 0;
  bool start(const std::string& path, const std::vector<std::string>& args, const std::string& argv0 = {}) {
    if (!process.spawn(path, args, argv0)) return false;
    const auto ready = process.read_line(5s);
    if (!ready || !ready->starts_with("ready ")) return false;
    window = static_cast<xcb_window_t>(std::stoul(ready->substr(6)));
    pump_qt(50ms);
    g_app->clear_events();
    return true;
  }
  ~ExtraGame() { g_driver->set_active_window(g_game_window); }
};

TEST_F(X11Input, MotionIsMeasuredOnlyWhileTheGameHidesItsCursor) {
  moves(4, 10, -3);
  EXPECT_EQ(motion_total(), std::make_pair(40, -12));

  // An injected move resets: what was not yet reported is dropped; real moves count again.
  g_app->clear_events();
  g_driver->injected_move(7, 7);
  pump_qt(50ms);
  moves(3, -6, 2);
  EXPECT_EQ(motion_total(), std::make_pair(-18, 6));

  // The cursor showing (a menu) stops measuring.
  g_driver->set_blank_cursor(g_game_window, false);
  pump_qt(50ms);
  g_app->clear_events();
  moves(4, 10, 10);
  EXPECT_TRUE(g_app->events_named("mouse-delta").empty());

  // Another program in front stops it too.
  g_driver->set_blank_cursor(g_game_window, true);
  g_driver->set_active_window(g_driver->make_window());
  pump_qt(150ms);
  g_app->clear_events();
  moves(4, -10, -10);
  EXPECT_TRUE(g_app->events_named("mouse-delta").empty());
}

// A game that captures the mouse has the pointer put back to its centre after every move: the
// moves count all the same, and the put-backs do not.
TEST_F(X11Input, MotionCountsWhetherOrNotTheGameRecentresThePointer) {
  for (const bool warp : {false, true}) {
    SCOPED_TRACE(warp ? "the game re-centres the pointer" : "the pointer moves freely");
    ExtraGame game;
    ASSERT_TRUE(game.start(THEISLE_FAKE_PATH, warp ? std::vector<std::string>{"--warp"} : std::vector<std::string>{}));
    moves(20, 10, 0);
    moves(10, -4, 7);
    EXPECT_EQ(motion_total(), std::make_pair(160, 70));
    // The pointer is back at the centre (640, 512) only where the game put it there.
    auto* c = g_driver->connection();
    auto* pointer = xcb_query_pointer_reply(c, xcb_query_pointer(c, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root), nullptr);
    ASSERT_NE(pointer, nullptr);
    EXPECT_EQ(pointer->root_x == 640 && pointer->root_y == 512, warp) << pointer->root_x << "," << pointer->root_y;
    std::free(pointer);
  }
}

// Under Wine or Proton the game's process image is the loader: the Windows executable named
// first in its command line, or its window's class, names the game.
TEST_F(X11Input, GameRunByALoaderIsRecognisedByItsCommandLineOrWindowClass) {
  struct Case {
    const char* name;
    std::string argv0;
    std::vector<std::string> args;
    bool is_game;
  };
  const Case cases[] = {
      {"Windows executable in the command line", "C:\\Games\\The Isle\\TheIsleClient-Win64-Shipping.exe", {}, true},
      {"Proton's path form", "Z:/home/player/TheIsle/TheIsleClient-Win64-Shipping.exe", {}, true},
      {"window class", "C:\\windows\\system32\\start.exe", {"--class", "theisleclient-win64-shipping.exe"}, true},
      {"another Windows program", "C:\\Program Files\\Notepad\\notepad.exe", {"--class", "notepad.exe"}, false},
      {"the loader alone", "", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExtraGame game;
    ASSERT_TRUE(game.start(WINE_LOADER_FAKE_PATH, c.args, c.argv0));
    moves(5, 3, 1);
    if (c.is_game)
      EXPECT_EQ(motion_total(), std::make_pair(15, 5));
    else
      EXPECT_TRUE(g_app->events_named("mouse-delta").empty());
  }
}

TEST_F(X11Input, GlobalHotkeyHeldWhileTypingAlsoWithNumLock) {
  auto shortcuts = platform::x11::make_global_shortcuts();
  ASSERT_NE(shortcuts, nullptr);
  shortcuts->set_handler([](const platform::Shortcut& s, platform::ShortcutState st) { on_global_shortcut(*g_app, s, st); });
  const platform::Shortcut ptt{0, KeyCode::KeyT};
  ASSERT_TRUE(shortcuts->shortcut_register(ptt).has_value());
  (*shell::app_state(*g_app).shortcut_actions.lock())[ptt] = "pushToTalk";

  for (const bool num_lock : {false, true}) {
    SCOPED_TRACE(num_lock ? "NumLock on" : "NumLock off");
    if (num_lock) g_driver->tap(KeyCode::NumLock);
    pump_qt(50ms);
    g_app->clear_events();
    g_game->lines_for(20ms);
    g_driver->key(KeyCode::KeyT, true);
    pump_qt(100ms);
    g_driver->tap(KeyCode::KeyA);
    g_driver->tap(KeyCode::KeyB);
    pump_qt(700ms);
    g_driver->key(KeyCode::KeyT, false);
    EXPECT_EQ(settle("voice-action", 2), (std::vector<std::string>{kPttDown, kPttUp}));
    const auto seen = g_game->lines_for(100ms);
    EXPECT_TRUE(has_line(seen, key_line("press", KeyCode::KeyA)));
    EXPECT_TRUE(has_line(seen, key_line("press", KeyCode::KeyB)));
    EXPECT_FALSE(has_line(seen, key_line("press", KeyCode::KeyT)));  // a hotkey is consumed
  }
  g_driver->tap(KeyCode::NumLock);

  // A combination another program holds is refused at once; the others still register.
  ASSERT_TRUE(g_driver->grab_key(KeyCode::F6, 0));
  EXPECT_FALSE(shortcuts->shortcut_register(platform::Shortcut{0, KeyCode::F6}).has_value());
  EXPECT_TRUE(shortcuts->shortcut_register(platform::Shortcut{platform::kControl, KeyCode::F7}).has_value());
  EXPECT_TRUE(shortcuts->shortcut_unregister_all().has_value());
}

}  // namespace
}  // namespace tarn::input

int main(int argc, char** argv) {
  using namespace tarn::input;
  // The hook thread keeps its connection to the private X server until the process ends, after
  // the server is stopped: a write then must fail, not kill the test.
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();

  static x11test::Xvfb xvfb;
  if (!xvfb.start()) {
    std::fprintf(stderr, "could not start Xvfb\n");
    return 1;
  }
  g_xvfb = &xvfb;
  qputenv("QT_QPA_PLATFORM", "xcb");
  QGuiApplication qt(argc, argv);

  static x11test::Process game;
  if (!game.spawn(THEISLE_FAKE_PATH)) return 1;
  const auto ready = game.read_line(std::chrono::seconds(5));
  if (!ready || !ready->starts_with("ready ")) return 1;
  g_game = &game;
  g_game_window = static_cast<xcb_window_t>(std::stoul(ready->substr(6)));

  static x11test::Driver driver;
  if (!driver.connect()) return 1;
  g_driver = &driver;

  g_app = tarn::platform::MemoryApp::create();
  g_app->manage_app_state(std::make_shared<tarn::shell::AppState>());
  tarn::platform::WindowSpec hud;
  hud.label = "hud";
  (void)g_app->build_window(hud);
  start_global_input(g_app, tarn::platform::x11::make_hook_backend());
  return RUN_ALL_TESTS();
}
