// Test support for real X input: a private Xvfb, child processes with their output, and a driver
// that makes input on the Xvfb devices (counts as real) or through XTEST (counts as injected).
#pragma once

#include <sys/types.h>
#include <xcb/xcb.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "keymap.hpp"

namespace tarn::input::x11test {

// Xvfb -noreset on the first free display number; DISPLAY is set to it.
class Xvfb {
 public:
  bool start();
  ~Xvfb();
  std::string display;

 private:
  pid_t pid_ = -1;
};

class Process {
 public:
  // `argv0` (when not empty) is the first argument in place of the path.
  bool spawn(const std::string& path, const std::vector<std::string>& args = {}, const std::string& argv0 = {});
  ~Process();
  // The next line of its standard output, without the line end; nullopt on time-out or end.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Every line that arrives within `timeout`.
  std::vector<std::string> lines_for(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

class Driver {
 public:
  bool connect();
  ~Driver();

  xcb_keycode_t keycode(platform::KeyCode key) const;
  // Real input: the Xvfb keyboard and mouse devices.
  void key(platform::KeyCode key, bool press);
  void tap(platform::KeyCode key);
  void button(std::uint8_t x_button, bool press);
  void move(int dx, int dy);
  // Injected input: the XTEST devices.
  void injected_key(platform::KeyCode key, bool press);
  void injected_button(std::uint8_t x_button, bool press);
  void injected_move(int dx, int dy);

  void set_active_window(xcb_window_t window);
  // The window's own cursor: blank or none (the root's, visible).
  void set_blank_cursor(xcb_window_t window, bool blank);
  xcb_window_t make_window();
  // Maps the window and gives it the keyboard focus.
  void focus(xcb_window_t window);
  // A passive key grab of our own, as another program would hold it.
  bool grab_key(platform::KeyCode key, std::uint16_t modifiers);
  void sync();

  xcb_connection_t* connection() const { return conn_; }

 private:
  void fake(std::uint8_t type, std::uint8_t detail, std::uint8_t device, const std::vector<std::int32_t>& valuators = {});
  xcb_atom_t atom(const char* name);

  xcb_connection_t* conn_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  platform::x11::KeyMap keymap_;
  std::uint8_t xi_first_event_ = 0;
  std::uint8_t keyboard_device_ = 0;
  std::uint8_t mouse_device_ = 0;
  xcb_cursor_t blank_cursor_ = XCB_NONE;
};

}  // namespace tarn::input::x11test
