// The Qt desktop services on a private X server with a window manager (openbox) and a tray host
// (trayer): the tray icon and its menu, the notice dialog, and window geometry across a restart.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QWidget>
#include <atomic>
#include <thread>

#include "private_display.hpp"
#include "qt_dialog.hpp"
#include "qt_tray.hpp"
#include "qt_window_state.hpp"

namespace tarn::platform::qt {
namespace {

namespace fs = std::filesystem;
// Set by `main` once the window manager answers and the tray host has been launched. Every fixture
// test is skipped while it is false.
bool g_display_ready = false;

// Keeps Qt's events flowing while waiting; a plain sleep on this thread would stop the windows
// from changing. The condition is asked once more at the end, so one that came true during the
// last pass still counts.
bool spin_until(const std::function<bool()>& done, int ms = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

// Runs the event loop for a fixed time, for cases with no condition to wait for, such as showing
// that something does not happen.
void settle(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Searches by class name because `QSystemTrayIconSys` is internal to Qt and has no public header.
// The cast is unchecked, so `T` must be that class or a base of it. The first match wins, in no
// promised order, so a test must wait for an old window to go before it looks for a new one.
template <class T>
T* find_top_level(const char* class_name) {
  for (QWidget* w : QApplication::allWidgets())
    if (w->inherits(class_name)) return static_cast<T*>(w);
  return nullptr;
}

class QtDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_display_ready) GTEST_SKIP() << "no private X server with openbox and trayer";
  }
  void xdotool(const std::string& args) {
    // Takes the display from the environment, where `main` has put the private server's name, so
    // the clicks land there and not on the user's desktop.
    const std::string command = "DISPLAY=" + std::string(qgetenv("DISPLAY").constData()) + " xdotool " + args;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
};

TEST_F(QtDesktopTest, TrayLeftReleaseTogglesAndTheMenuOpensOnTheRightButton) {
  ASSERT_TRUE(spin_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); })) << "trayer is not up";
  int left = 0;
  std::vector<std::string> chosen;
  TraySpec spec;
  spec.id = "main-tray";
  // Four bytes per pixel, 32 * 32 * 4 = 4096 in all, which is the size the tray checks the image
  // against.
  spec.icon = TrayImage{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0xff)};
  spec.tooltip = "Tarn Desktop Companion";
  // An entry whose third member is true becomes a separator; its id and text stay empty.
  spec.menu = {{"hud", "Toggle HUD", false}, {"", "", true}, {"mute", "Toggle mute", false},
               {"deafen", "Toggle deafen", false}, {"", "", true}, {"quit", "Quit", false}};
  spec.on_menu_event = [&](const std::string& id) { chosen.push_back(id); };
  spec.on_left_button_up = [&] { ++left; };
  ASSERT_TRUE(build_qt_tray(spec));

  auto* menu = find_top_level<QMenu>("QMenu");
  ASSERT_TRUE(menu);
  std::vector<std::string> entries;
  for (QAction* a : menu->actions()) entries.push_back(a->isSeparator() ? "---" : a->text().toStdString());
  EXPECT_EQ(entries, (std::vector<std::string>{"Toggle HUD", "---", "Toggle mute", "Toggle deafen", "---", "Quit"}));

  QWidget* icon = nullptr;
  ASSERT_TRUE(spin_until([&] {
    icon = find_top_level<QWidget>("QSystemTrayIconSys");
    return icon && icon->isVisible();
  })) << "the icon was not embedded in the tray";
  // The host may still be arranging the icon after its first appearance.
  settle(500);
  // The icon's window is remade when the tray host settles: look it up again now.
  ASSERT_TRUE(spin_until([&] {
    icon = find_top_level<QWidget>("QSystemTrayIconSys");
    return icon && icon->isVisible();
  }));
  // xdotool addresses the icon by its X window id, so the id is read only after the second lookup.
  const std::string window = std::to_string(icon->winId());

  xdotool("mousemove --window " + window + " 5 5 click 1");
  EXPECT_TRUE(spin_until([&] { return left == 1; }));
  EXPECT_FALSE(menu->isVisible());  // a left click does not open the menu

  xdotool("mousemove --window " + window + " 5 5 click 3");
  EXPECT_TRUE(spin_until([&] { return menu->isVisible(); }));
  // Gives a wrongly reported left click time to arrive before the count is checked.
  settle(200);
  EXPECT_EQ(left, 1);  // a right click does not toggle
  // Separators count as actions too: index 1 is one, so 2 is `Toggle mute` and 5 is `Quit`.
  // Triggering them directly avoids depending on where the menu was drawn.
  menu->actions()[2]->trigger();
  menu->actions()[5]->trigger();
  EXPECT_EQ(chosen, (std::vector<std::string>{"mute", "quit"}));
  // An open popup menu grabs the mouse, which would disturb the tests that follow.
  menu->hide();
}

TEST_F(QtDesktopTest, TrayIconOfTheWrongSizeIsAnError) {
  TraySpec spec;
  // 10 bytes where 32 x 32 pixels need 4096.
  spec.icon = TrayImage{32, 32, std::vector<std::uint8_t>(10, 0)};
  auto result = build_qt_tray(spec);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the tray icon's image does not match its size");
}

TEST_F(QtDesktopTest, TheDialogAnswersOnAThreadOfItsOwnOncePerWayOut) {
  struct Case {
    const char* name;
    std::function<void(QMessageBox&)> end;
    bool expected;
  };
  // The button cases pick by text, since the order of a message box's buttons can differ between
  // platforms and styles.
  const Case cases[] = {
      {"Open HUD", [](QMessageBox& box) { box.buttons()[0]->text() == "Open HUD" ? box.buttons()[0]->click()
                                                                                   : box.buttons()[1]->click(); },
       true},
      {"Dismiss", [](QMessageBox& box) { box.buttons()[0]->text() == "Dismiss" ? box.buttons()[0]->click()
                                                                               : box.buttons()[1]->click(); },
       false},
      {"Escape",
       [](QMessageBox& box) {
         QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
         QApplication::sendEvent(&box, &escape);
       },
       false},
      {"close box", [](QMessageBox& box) { box.close(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Atomic because the callback runs on another thread while this one polls.
    std::atomic<int> answers{0};
    std::atomic<bool> answer{false};
    // Starts as true, so the check fails unless the callback really stored that it ran elsewhere.
    std::atomic<bool> on_main{true};
    const auto main_thread = std::this_thread::get_id();
    show_qt_message_dialog(DialogSpec{"Already running", "Tarn Desktop Companion is already running.", "Open HUD",
                                      "Dismiss"},
                           [&](bool yes) {
                             answer = yes;
                             on_main = std::this_thread::get_id() == main_thread;
                             // Counted last: once the main thread sees 1, the answer and the
                             // thread check are already stored.
                             ++answers;
                           });
    QMessageBox* box = nullptr;
    ASSERT_TRUE(spin_until([&] {
      box = find_top_level<QMessageBox>("QMessageBox");
      return box && box->isVisible();
    }));
    EXPECT_EQ(box->windowTitle(), "Already running");
    EXPECT_EQ(box->text(), "Tarn Desktop Companion is already running.");
    // A modal box would block input to the application's other windows while it waits for an
    // answer.
    EXPECT_FALSE(box->isModal());
    c.end(*box);
    ASSERT_TRUE(spin_until([&] { return answers.load() == 1; }));
    // Time for a second, unwanted answer to show up, for example one from the click and another
    // from the closing it causes.
    settle(100);
    EXPECT_EQ(answers.load(), 1);
    EXPECT_EQ(answer.load(), c.expected);
    EXPECT_FALSE(on_main.load());
    // The next round looks a box up by class name and must not find this one again.
    spin_until([] { return find_top_level<QMessageBox>("QMessageBox") == nullptr; }, 2000);
  }
}

TEST_F(QtDesktopTest, ASingleDialogIsOpenOnceAboveTheOthersAndShownAgainBroughtForward) {
  // The last member asks for a single dialog: showing the same spec again while it is open reuses
  // the open box.
  const DialogSpec spec{"Already running", "Tarn Desktop Companion is already running.", "Open HUD", "Dismiss", true};
  auto message_boxes = [] {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->inherits("QMessageBox") && w->isVisible()) ++n;
    return n;
  };
  std::atomic<int> first{0}, second{0}, third{0};
  show_qt_message_dialog(spec, [&](bool) { ++first; });
  QMessageBox* box = nullptr;
  ASSERT_TRUE(spin_until([&] {
    box = find_top_level<QMessageBox>("QMessageBox");
    return box && box->isVisible();
  }));
  EXPECT_TRUE(box->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  // Covered by another window, then shown again: still one, brought to the front.
  QWidget other;
  other.setWindowFlag(Qt::WindowStaysOnTopHint, true);
  // The same place and also kept on top, so the box is truly hidden until it is raised.
  other.setGeometry(box->geometry());
  other.show();
  settle(200);
  show_qt_message_dialog(spec, [&](bool) { ++second; });
  settle(200);
  EXPECT_EQ(message_boxes(), 1);
  // The same object, so the second call did not close the box and build another.
  EXPECT_EQ(find_top_level<QMessageBox>("QMessageBox"), box);
  // Activation goes through the window manager and may come late, hence the extra wait.
  EXPECT_TRUE(box->isActiveWindow() || spin_until([&] { return box->isActiveWindow(); }, 3000));

  // Either button will do, as only the fact that an answer comes is checked.
  box->buttons()[0]->click();
  ASSERT_TRUE(spin_until([&] { return first.load() == 1; }));
  spin_until([] { return find_top_level<QMessageBox>("QMessageBox") == nullptr; }, 2000);
  // Answered: the next one opens anew; the one that was brought forward never answers.
  show_qt_message_dialog(spec, [&](bool) { ++third; });
  ASSERT_TRUE(spin_until([&] {
    box = find_top_level<QMessageBox>("QMessageBox");
    return box && box->isVisible();
  }));
  box->close();
  ASSERT_TRUE(spin_until([&] { return third.load() == 1; }));
  settle(100);
  EXPECT_EQ(first.load(), 1);
  // The second caller's callback was dropped when its call only raised the open box; neither the
  // answer to that box nor the later dialog may reach it.
  EXPECT_EQ(second.load(), 0);
  spin_until([] { return find_top_level<QMessageBox>("QMessageBox") == nullptr; }, 2000);
}

TEST_F(QtDesktopTest, TheDebugWindowComesBackWhereItWasAndTheHudNever) {
  // The process id keeps test runs that happen at the same time apart.
  const fs::path dir = fs::temp_directory_path() / ("tarn-geometry-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const fs::path file = dir / ".window-state.json";
  // Windows with a label in this list are neither saved nor restored.
  auto state = std::make_shared<WindowStateFile>(file, std::vector<std::string>{"hud"});
  QRect saved_inner;
  {
    QWidget debug;
    // Differs from the 420 x 500 set later, so the saved size cannot be mistaken for the initial
    // one.
    debug.resize(380, 700);
    track_window_geometry(&debug, "debug", state);
    QWidget hud;
    track_window_geometry(&hud, "hud", state);
    debug.show();
    hud.show();
    ASSERT_TRUE(spin_until([&] { return debug.isVisible(); }));
    settle(300);
    debug.move(150, 60);
    debug.resize(420, 500);
    hud.move(0, 0);
    hud.resize(900, 600);
    // Moves are carried out by the window manager, so the new place is awaited before it is taken
    // as the expected value.
    ASSERT_TRUE(spin_until([&] { return debug.width() == 420 && debug.pos() == QPoint(150, 60); }));
    // `geometry()` leaves out the window frame while `pos()` includes it. Both are compared after
    // the restart, because mixing them up would shift the window by the frame's thickness each
    // time.
    saved_inner = debug.geometry();
    settle(200);
    debug.close();
    hud.close();
  }
  ASSERT_TRUE(fs::exists(file));

  // The next run: a fresh file reader, a fresh window.
  auto next = std::make_shared<WindowStateFile>(file, std::vector<std::string>{"hud"});
  // Present in a fresh reader, so the values came from the file and not from the first object's
  // memory.
  ASSERT_TRUE(next->get("debug"));
  EXPECT_EQ(next->get("debug")->width, 420);
  EXPECT_EQ(next->get("debug")->height, 500);
  EXPECT_FALSE(next->get("hud"));
  QWidget again;
  // The same starting size as in the first run; only a restore can turn it into 420 x 500.
  again.resize(380, 700);
  track_window_geometry(&again, "debug", next);
  again.show();
  ASSERT_TRUE(spin_until([&] { return again.isVisible(); }));
  settle(300);
  EXPECT_EQ(again.geometry(), saved_inner);  // the same place, frame or not: no creeping per restart
  EXPECT_EQ(again.pos(), QPoint(150, 60));
  again.close();
  fs::remove_all(dir);
}

TEST_F(QtDesktopTest, OnlyLabelledWindowsAreTrackedApplicationWide) {
  const fs::path dir = fs::temp_directory_path() / ("tarn-watch-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // One call covers the whole application: the windows below are never handed over one by one and
  // are recognised by their `tarnWindowLabel` property.
  install_qt_window_state(dir / ".window-state.json", {"hud"});
  QWidget debug, hud, tool;
  debug.setProperty("tarnWindowLabel", "debug");
  hud.setProperty("tarnWindowLabel", "hud");
  tool.setObjectName("QSystemTrayIconSys");  // an object name alone is not a label
  for (QWidget* w : {&debug, &hud, &tool}) {
    w->resize(300, 200);
    w->show();
  }
  ASSERT_TRUE(spin_until([&] { return debug.isVisible() && hud.isVisible(); }));
  settle(300);
  for (QWidget* w : {&debug, &hud, &tool}) w->move(40, 40);
  // Writes are delayed to gather quick changes, so the wait must be longer than that delay.
  settle(900);  // past the write delay
  for (QWidget* w : {&debug, &hud, &tool}) w->close();
  // Read with no excluded labels, so a `hud` entry in the file would not be filtered out here.
  WindowStateFile written(dir / ".window-state.json", {});
  EXPECT_TRUE(written.get("debug"));
  EXPECT_FALSE(written.get("hud"));
  EXPECT_FALSE(written.get("QSystemTrayIconSys"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarn::platform::qt

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using tarn::testing::PrivateDisplay;
  // Declared before the `QApplication`, so it is destroyed after it: Qt disconnects while the X
  // server still runs, and only then is the server stopped.
  std::unique_ptr<PrivateDisplay> display;
  // Listing the tests needs no display.
  const bool listing = ::testing::GTEST_FLAG(list_tests);
  if (!listing && tarn::testing::have_program("openbox") && tarn::testing::have_program("trayer") &&
      tarn::testing::have_program("xdotool")) {
    display = std::make_unique<PrivateDisplay>();
    if (display->ok()) {
      display->run({"openbox", "--sm-disable"});
      // The window manager publishes this property on the root window once it is in charge, so its
      // presence shows that openbox has finished starting.
      const std::string probe = "DISPLAY=" + display->name() + " xprop -root _NET_CLIENT_LIST 2>/dev/null | grep -q WINDOW";
      if (tarn::testing::eventually([&] { return std::system(probe.c_str()) == 0; })) {
        // Started only after the window manager is up. Whether the tray accepts icons is awaited
        // in the tray test itself.
        display->run({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                      "--heighttype", "pixel", "--height", "32"});
        tarn::platform::qt::g_display_ready = true;
      }
    }
  }
  // The display and the platform plugin are read when the `QApplication` is built, so both
  // variables must be set before that.
  if (display && display->ok()) {
    ::setenv("DISPLAY", display->name().c_str(), 1);
  }
  ::setenv("QT_QPA_PLATFORM", tarn::platform::qt::g_display_ready ? "xcb" : "offscreen", 1);
  QApplication app(argc, argv);
  // The tests close their windows again and again; by default, closing the last one would ask the
  // application to quit.
  QApplication::setQuitOnLastWindowClosed(false);
  return RUN_ALL_TESTS();
}
