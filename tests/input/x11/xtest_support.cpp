/*
 * Starts a private X server, runs child processes with their output piped back, and makes key,
 * button and pointer events over one xcb connection. Xvfb::start comes first: it sets DISPLAY,
 * which Driver::connect reads and which spawned children inherit through environ. connect must
 * then succeed before other Driver methods run, since they use the screen, keymap and device ids
 * it stores. Real input goes through fake(), which names an Xvfb device; injected input uses plain
 * XTEST events. Both end in sync(), so the server has handled the event before the method returns.
 */
#include "xtest_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcbext.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace tarn::input::x11test {

using namespace std::chrono_literals;

// ---- Xvfb ----

bool Xvfb::start() {
  // Tries :90 to :199. A lock file or a socket marks a number as taken, for example /tmp/.X90-lock
  // or /tmp/.X11-unix/X90.
  for (int number = 90; number < 200; ++number) {
    const auto lock = "/tmp/.X" + std::to_string(number) + "-lock";
    const auto socket = "/tmp/.X11-unix/X" + std::to_string(number);
    struct stat st {};
    if (stat(lock.c_str(), &st) == 0 || stat(socket.c_str(), &st) == 0) continue;
    display = ":" + std::to_string(number);
    const char* argv[] = {"Xvfb", display.c_str(), "-noreset", "-nolisten", "tcp", "-screen", "0", "1280x1024x24", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    // Up to 500 tries with 10 ms between them, so about five seconds. The socket file alone does
    // not show that the server answers, so a probe connection decides.
    for (int i = 0; i < 500; ++i) {
      if (stat(socket.c_str(), &st) == 0) {
        auto* probe = xcb_connect(display.c_str(), nullptr);
        // xcb_connect returns an object even when it fails, so the error has to be asked for and
        // the object released in both cases.
        const bool up = !xcb_connection_has_error(probe);
        xcb_disconnect(probe);
        if (up) {
          setenv("DISPLAY", display.c_str(), 1);
          return true;
        }
      }
      // WNOHANG makes this a poll. An exited child is reaped here, so pid_ goes back to -1: the
      // destructor must not signal that number again, and the check after the loop then moves on
      // to the next display.
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {  // lost the race for this number
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    // The child still runs but never answered. Giving up keeps pid_, so the destructor ends it.
    if (pid_ > 0) return false;
  }
  return false;
}

Xvfb::~Xvfb() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

// ---- Process ----

bool Process::spawn(const std::string& path, const std::vector<std::string>& args, const std::string& argv0) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return false;
  // The array only borrows the strings' memory, so path, args and argv0 must stay unchanged until
  // posix_spawnp returns.
  std::vector<char*> argv{const_cast<char*>(argv0.empty() ? path.c_str() : argv0.c_str())};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  const int rc = posix_spawnp(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its copy of the write end, or reading would never report the end of
  // output after the child exits.
  close(pipe_fds[1]);
  out_ = pipe_fds[0];
  return rc == 0;
}

Process::~Process() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

// Takes a line from buffer_ before looking at the clock, so a line already received is returned
// even with a zero timeout. Reading "a\nb" returns "a" and leaves "b" in buffer_ until its line
// end arrives.
std::optional<std::string> Process::read_line(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto end = buffer_.find('\n'); end != std::string::npos) {
      auto line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    // Measured against one deadline, so a line that comes in several pieces does not restart the
    // timeout. The cast cuts off fractions: less than 1 ms left counts as time-out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{out_, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[512];
    const auto n = read(out_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Each read_line gets only the time that is left. Its nullopt does not end the loop; the deadline
// does.
std::vector<std::string> Process::lines_for(std::chrono::milliseconds timeout) {
  std::vector<std::string> lines;
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return lines;
    if (auto line = read_line(left)) lines.push_back(*line);
  }
}

// ---- Driver ----

namespace {
// XInput 1 event offsets from the extension's first event.
constexpr std::uint8_t kDeviceValuator = 0;
constexpr std::uint8_t kDeviceKeyPress = 1;
constexpr std::uint8_t kDeviceKeyRelease = 2;
constexpr std::uint8_t kDeviceButtonPress = 3;
constexpr std::uint8_t kDeviceButtonRelease = 4;
constexpr std::uint8_t kDeviceMotionNotify = 5;
// Set in an event's device byte to tell the server that another event follows in the same request.
constexpr std::uint8_t kMoreEvents = 0x80;
}  // namespace

bool Driver::connect() {
  conn_ = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(conn_)) return false;
  screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
  if (!keymap_.load(conn_)) return false;
  const auto* xi = xcb_get_extension_data(conn_, &xcb_input_id);
  if (!xi || !xi->present) return false;
  xi_first_event_ = xi->first_event;
  // A client announces its XInput 2 version before it uses other XInput 2 requests. The answer is
  // not needed, but the reply is heap memory that the caller frees.
  std::free(xcb_input_xi_query_version_reply(conn_, xcb_input_xi_query_version(conn_, 2, 2), nullptr));
  auto* devices = xcb_input_xi_query_device_reply(conn_, xcb_input_xi_query_device(conn_, 0), nullptr);
  if (!devices) return false;
  for (auto it = xcb_input_xi_query_device_infos_iterator(devices); it.rem; xcb_input_xi_device_info_next(&it)) {
    // The name in the reply has no terminating zero, so its length must be passed.
    const std::string name(xcb_input_xi_device_info_name(it.data), xcb_input_xi_device_info_name_length(it.data));
    if (name == "Xvfb keyboard") keyboard_device_ = static_cast<std::uint8_t>(it.data->deviceid);
    if (name == "Xvfb mouse") mouse_device_ = static_cast<std::uint8_t>(it.data->deviceid);
  }
  std::free(devices);
  if (!xcb_get_extension_data(conn_, &xcb_test_id)->present) return false;

  // The one-pixel bitmap serves as both cursor image and mask. A mask of zeros draws nothing,
  // which makes the cursor invisible. It is filled first because a new pixmap's contents are
  // undefined.
  const auto pixmap = xcb_generate_id(conn_);
  xcb_create_pixmap(conn_, 1, pixmap, screen_->root, 1, 1);
  const auto gc = xcb_generate_id(conn_);
  const std::uint32_t zero = 0;
  xcb_create_gc(conn_, gc, pixmap, XCB_GC_FOREGROUND, &zero);
  const xcb_rectangle_t all{0, 0, 1, 1};
  xcb_poly_fill_rectangle(conn_, pixmap, gc, 1, &all);
  blank_cursor_ = xcb_generate_id(conn_);
  xcb_create_cursor(conn_, blank_cursor_, pixmap, pixmap, 0, 0, 0, 0, 0, 0, 0, 0);
  sync();
  // Zero is the initial value of both ids and means that no device had the expected name.
  return keyboard_device_ != 0 && mouse_device_ != 0;
}

Driver::~Driver() {
  if (conn_) xcb_disconnect(conn_);
}

// Uses the first keycode when a key has several. Zero means no mapping; X keycodes start at 8, so
// it cannot be mistaken for a real one.
xcb_keycode_t Driver::keycode(platform::KeyCode key) const {
  const auto codes = keymap_.keycodes_of(key);
  return codes.empty() ? 0 : codes.front();
}

// One XTEST FakeInput request carrying an XInput 1 device event, followed by the valuator
// events a motion needs (the xcb binding sends only one event per request).
void Driver::fake(std::uint8_t type, std::uint8_t detail, std::uint8_t device, const std::vector<std::int32_t>& valuators) {
  // Four bytes of request header, one 32-byte event and, for motion, a second one: 36 bytes for a
  // key or button, 68 for a move. The event starts at byte 4, so its last byte, the device id, is
  // byte 35.
  std::vector<std::uint8_t> body(4 + 32 + (valuators.empty() ? 0 : 32), 0);
  body[4] = static_cast<std::uint8_t>(xi_first_event_ + type);
  body[5] = detail;
  body[35] = static_cast<std::uint8_t>(device | (valuators.empty() ? 0 : kMoreEvents));
  if (!valuators.empty()) {
    auto* v = body.data() + 36;
    v[0] = static_cast<std::uint8_t>(xi_first_event_ + kDeviceValuator);
    v[1] = device;
    // Count of values, then the index of the first axis. The values start at byte 8 of the 32, so
    // at most six fit; move() passes two, for axes 0 and 1.
    v[6] = static_cast<std::uint8_t>(valuators.size());
    v[7] = 0;
    std::memcpy(v + 8, valuators.data(), valuators.size() * sizeof(std::int32_t));
  }
  // xcb_send_request uses the two entries before the pointer it is given, so the data starts at
  // parts[2]. It also fills in the header's opcodes and length, which is why those four bytes stay
  // zero above.
  iovec parts[4];
  parts[2].iov_base = body.data();
  parts[2].iov_len = body.size();
  parts[3].iov_base = nullptr;
  parts[3].iov_len = 0;
  xcb_protocol_request_t request{2, &xcb_test_id, XCB_TEST_FAKE_INPUT, 1};
  xcb_send_request(conn_, 0, parts + 2, &request);
  sync();
}

void Driver::key(platform::KeyCode key, bool press) {
  fake(press ? kDeviceKeyPress : kDeviceKeyRelease, keycode(key), keyboard_device_);
}

void Driver::tap(platform::KeyCode k) {
  key(k, true);
  key(k, false);
}

void Driver::button(std::uint8_t x_button, bool press) {
  fake(press ? kDeviceButtonPress : kDeviceButtonRelease, x_button, mouse_device_);
}

void Driver::move(int dx, int dy) { fake(kDeviceMotionNotify, 1 /* relative */, mouse_device_, {dx, dy}); }

void Driver::injected_key(platform::KeyCode key, bool press) {
  xcb_test_fake_input(conn_, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode(key), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  sync();
}

void Driver::injected_button(std::uint8_t x_button, bool press) {
  xcb_test_fake_input(conn_, press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, x_button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  sync();
}

// Sends an absolute position worked out from the current one: from (100, 50), a move of (5, -3)
// goes to (105, 47).
void Driver::injected_move(int dx, int dy) {
  auto* pointer = xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, screen_->root), nullptr);
  const int x = pointer ? pointer->root_x : 0, y = pointer ? pointer->root_y : 0;
  std::free(pointer);
  xcb_test_fake_input(conn_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen_->root, static_cast<std::int16_t>(x + dx),
                      static_cast<std::int16_t>(y + dy), 0);
  sync();
}

// Creates the atom if it does not exist yet. Waits for a reply, and gives XCB_NONE when there is
// none.
xcb_atom_t Driver::atom(const char* name) {
  auto* reply = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, std::strlen(name), name), nullptr);
  const auto value = reply ? reply->atom : XCB_NONE;
  std::free(reply);
  return value;
}

void Driver::set_active_window(xcb_window_t window) {
  xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, screen_->root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32, 1,
                      &window);
  sync();
}

void Driver::set_blank_cursor(xcb_window_t window, bool blank) {
  const std::uint32_t cursor = blank ? blank_cursor_ : XCB_NONE;
  xcb_change_window_attributes(conn_, window, XCB_CW_CURSOR, &cursor);
  sync();
}

// The window starts unmapped; focus() maps it. Its _NET_WM_PID names the calling process, not a
// spawned child.
xcb_window_t Driver::make_window() {
  const auto window = xcb_generate_id(conn_);
  xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window, screen_->root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen_->root_visual, 0, nullptr);
  const std::uint32_t pid = static_cast<std::uint32_t>(getpid());
  xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
  sync();
  return window;
}

// Mapping comes first because X refuses focus to a window that is not viewable.
void Driver::focus(xcb_window_t window) {
  xcb_map_window(conn_, window);
  sync();
  xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
  sync();
}

// The checked request waits for the server's verdict. It is an error, and so false, if another
// client already holds the same key and modifiers on the root window.
bool Driver::grab_key(platform::KeyCode key, std::uint16_t modifiers) {
  auto* error = xcb_request_check(conn_, xcb_grab_key_checked(conn_, 0, screen_->root, modifiers, keycode(key),
                                                               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  std::free(error);
  return error == nullptr;
}

// The focus answer itself is thrown away. The server handles a connection's requests in order, so
// its arrival proves that the earlier ones were processed.
void Driver::sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

}  // namespace tarn::input::x11test
