// The hook thread's backend on X11. One connection receives XInput 2.2 raw events on the root
// window (buttons and motion always, keys while the keyboard hook is wanted), the root's
// _NET_ACTIVE_WINDOW changes and XFixes cursor changes; motion is measured from the raw events'
// own steps, so nothing is asked of the server per event and a program warping the pointer
// changes nothing. A second connection holds passive sync grabs on the inputs that may have to be
// withheld: each grabbed press is answered at once (swallowed or replayed to the program that
// would have had it) and the device ungrabbed right after, so other programs never lose other
// input while a binding is held. While nothing is pending the thread sleeps in poll() on both
// connections and an eventfd that wake() writes to.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "keymap.hpp"
#include "tarn/platform/x11/x11.hpp"

namespace tarn::platform::x11 {

namespace {

using input::HookEvent;
using input::HookInput;

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> reply(T* raw) {
  return Reply<T>(raw, &std::free);
}

// X button numbers of the mouse-button indices (4 to 7 are the wheel).
constexpr std::array<std::uint8_t, 5> kXButtonOfIndex = {1, 3, 2, 8, 9};

std::optional<std::uint8_t> index_of_x_button(std::uint32_t button) {
  for (std::size_t i = 0; i < kXButtonOfIndex.size(); ++i)
    if (kXButtonOfIndex[i] == button) return static_cast<std::uint8_t>(i);
  return std::nullopt;
}

constexpr std::uint16_t kAllMasterDevices = 1;
constexpr std::uint16_t kAllDevices = 0;

struct Decision {
  xcb_timestamp_t time = 0;
  HookEvent::Kind kind = HookEvent::Kind::Key;
  std::uint32_t detail = 0;
  bool swallow = false;
};

class X11HookBackend final : public input::HookBackend {
 public:
  explicit X11HookBackend(std::string display)
      : display_(std::move(display)), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~X11HookBackend() override {
    if (grab_conn_) xcb_disconnect(grab_conn_);
    if (conn_) xcb_disconnect(conn_);
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  bool start() override {
    conn_ = connect();
    if (!conn_) return false;
    if (!xi_ready(conn_)) {
      xcb_disconnect(conn_);
      conn_ = nullptr;
      return false;
    }
    keymap_ready_ = keymap_.load(conn_);
    refresh_xtest_devices();
    select_raw();

    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(conn_, root_, XCB_CW_EVENT_MASK, &mask);
    net_active_window_ = atom("_NET_ACTIVE_WINDOW");
    net_wm_pid_ = atom("_NET_WM_PID");
    read_active_window();

    if (const auto* xfixes = xcb_get_extension_data(conn_, &xcb_xfixes_id); xfixes && xfixes->present) {
      if (auto version = reply(xcb_xfixes_query_version_reply(conn_, xcb_xfixes_query_version(conn_, 4, 0), nullptr))) {
        xfixes_event_ = xfixes->first_event;
        xcb_xfixes_select_cursor_input(conn_, root_, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
        read_cursor();
      }
    }

    grab_conn_ = connect();
    if (grab_conn_ && !xi_ready(grab_conn_)) {
      xcb_disconnect(grab_conn_);
      grab_conn_ = nullptr;
    }
    xcb_flush(conn_);
    return true;
  }

  bool install_keyboard_hook() override {
    if (!conn_ || !keymap_ready_) return false;
    keyboard_ = true;
    // Key events first, then the keys held now: a change in between is then both in the answer
    // and among the events read after it, never lost (a modifier seen as held for ever would
    // keep every binding without it from matching).
    select_raw();
    if (auto keys = reply(xcb_query_keymap_reply(conn_, xcb_query_keymap(conn_), nullptr)))
      std::memcpy(keys_down_.data(), keys->keys, keys_down_.size());
    return xcb_connection_has_error(conn_) == 0;
  }

  void remove_keyboard_hook() override {
    keyboard_ = false;
    if (conn_) select_raw();
  }

  void set_swallow_inputs(std::span<const HookInput> inputs) override {
    swallow_inputs_.assign(inputs.begin(), inputs.end());
    regrab();
  }

  void pump_until(std::optional<Instant> deadline, input::HookSink& sink) override {
    for (;;) {
      if (drain(sink) && !deadline) return;
      timespec timeout{};
      if (deadline) {
        const auto now = instant_now();
        if (now >= *deadline) return;
        const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - now);
        timeout = timespec{static_cast<time_t>(wait.count() / 1'000'000'000), static_cast<long>(wait.count() % 1'000'000'000)};
      }
      std::array<pollfd, 3> fds{};
      nfds_t count = 0;
      if (wake_fd_ >= 0) fds[count++] = pollfd{wake_fd_, POLLIN, 0};
      if (conn_ && !xcb_connection_has_error(conn_)) fds[count++] = pollfd{xcb_get_file_descriptor(conn_), POLLIN, 0};
      if (grab_conn_ && !xcb_connection_has_error(grab_conn_))
        fds[count++] = pollfd{xcb_get_file_descriptor(grab_conn_), POLLIN, 0};
      ppoll(fds.data(), count, deadline ? &timeout : nullptr, nullptr);
      if (wake_fd_ >= 0 && (fds[0].revents & POLLIN)) {
        std::uint64_t wakes = 0;
        (void)read(wake_fd_, &wakes, sizeof wakes);
        return;
      }
    }
  }

  void wake() override {
    const std::uint64_t one = 1;
    if (wake_fd_ >= 0) (void)write(wake_fd_, &one, sizeof one);
  }

  std::optional<NativeWindow> foreground_window() override {
    if (active_ == XCB_NONE) return std::nullopt;
    return active_;
  }

  std::vector<std::string> window_program_names(NativeWindow window) override {
    std::vector<std::string> names;
    if (!conn_) return names;
    const auto target = static_cast<xcb_window_t>(window);
    auto pid_cookie = xcb_get_property(conn_, 0, target, net_wm_pid_, XCB_ATOM_CARDINAL, 0, 1);
    auto class_cookie = xcb_get_property(conn_, 0, target, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256);
    if (auto property = reply(xcb_get_property_reply(conn_, pid_cookie, nullptr));
        property && property->format == 32 && xcb_get_property_value_length(property.get()) >= 4) {
      std::uint32_t pid = 0;
      std::memcpy(&pid, xcb_get_property_value(property.get()), sizeof pid);
      if (pid != 0) {
        const auto proc = "/proc/" + std::to_string(pid);
        std::array<char, 4096> path{};
        if (const auto length = readlink((proc + "/exe").c_str(), path.data(), path.size() - 1); length > 0)
          names.emplace_back(path.data(), static_cast<std::size_t>(length));
        // The command line's arguments end with a NUL each; Wine puts the Windows path first.
        std::ifstream cmdline(proc + "/cmdline", std::ios::binary);
        std::string first;
        if (std::getline(cmdline, first, '\0') && !first.empty()) names.push_back(std::move(first));
      }
    }
    // WM_CLASS: the instance name and the class name, each ended by a NUL.
    if (auto property = reply(xcb_get_property_reply(conn_, class_cookie, nullptr)); property && property->format == 8) {
      const auto* text = static_cast<const char*>(xcb_get_property_value(property.get()));
      const std::string value(text, static_cast<std::size_t>(xcb_get_property_value_length(property.get())));
      for (std::size_t at = 0; at < value.size();) {
        auto end = value.find('\0', at);
        if (end == std::string::npos) end = value.size();
        if (end > at) names.push_back(value.substr(at, end - at));
        at = end + 1;
      }
    }
    return names;
  }

  std::optional<bool> cursor_showing() override {
    if (!cursor_hidden_) return std::nullopt;
    return !*cursor_hidden_;
  }

 private:
  xcb_connection_t* connect() {
    int screen_number = 0;
    auto* connection = xcb_connect(display_.empty() ? nullptr : display_.c_str(), &screen_number);
    if (xcb_connection_has_error(connection)) {
      xcb_disconnect(connection);
      return nullptr;
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
    root_ = screens.data->root;
    return connection;
  }

  bool xi_ready(xcb_connection_t* connection) {
    const auto* xi = xcb_get_extension_data(connection, &xcb_input_id);
    if (!xi || !xi->present) return false;
    xi_opcode_ = xi->major_opcode;
    auto version =
        reply(xcb_input_xi_query_version_reply(connection, xcb_input_xi_query_version(connection, 2, 2), nullptr));
    return version && (version->major_version > 2 || (version->major_version == 2 && version->minor_version >= 2));
  }

  xcb_atom_t atom(const char* name) {
    auto answer = reply(xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, std::strlen(name), name), nullptr));
    return answer ? answer->atom : XCB_NONE;
  }

  void select_raw() {
    struct {
      xcb_input_event_mask_t head;
      std::uint32_t mask;
    } raw{{kAllMasterDevices, 1},
          XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE |
              XCB_INPUT_XI_EVENT_MASK_RAW_MOTION},
        hierarchy{{kAllDevices, 1}, XCB_INPUT_XI_EVENT_MASK_HIERARCHY};
    if (keyboard_) raw.mask |= XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE;
    xcb_input_xi_select_events(conn_, root_, 1, &raw.head);
    xcb_input_xi_select_events(conn_, root_, 1, &hierarchy.head);
    xcb_flush(conn_);
  }

  // Input from the XTEST devices is made by software. Motion is measured from the devices whose
  // first two valuators (x and y) report steps, not positions.
  void refresh_xtest_devices() {
    xtest_devices_.clear();
    master_pointers_.clear();
    master_keyboards_.clear();
    relative_pointers_.clear();
    auto devices =
        reply(xcb_input_xi_query_device_reply(conn_, xcb_input_xi_query_device(conn_, kAllDevices), nullptr));
    if (!devices) return;
    for (auto it = xcb_input_xi_query_device_infos_iterator(devices.get()); it.rem; xcb_input_xi_device_info_next(&it)) {
      const std::string name(xcb_input_xi_device_info_name(it.data), xcb_input_xi_device_info_name_length(it.data));
      if (name.find("XTEST") != std::string::npos) xtest_devices_.push_back(it.data->deviceid);
      if (it.data->type == XCB_INPUT_DEVICE_TYPE_MASTER_POINTER) master_pointers_.push_back(it.data->deviceid);
      if (it.data->type == XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD) master_keyboards_.push_back(it.data->deviceid);
      int relative_axes = 0;
      for (auto c = xcb_input_xi_device_info_classes_iterator(it.data); c.rem; xcb_input_device_class_next(&c)) {
        if (c.data->type != XCB_INPUT_DEVICE_CLASS_TYPE_VALUATOR) continue;
        const auto* valuator = reinterpret_cast<const xcb_input_valuator_class_t*>(c.data);
        if (valuator->number < 2 && valuator->mode == XCB_INPUT_VALUATOR_MODE_RELATIVE) ++relative_axes;
      }
      if (relative_axes == 2) relative_pointers_.push_back(it.data->deviceid);
    }
  }

  bool injected(std::uint16_t source) const {
    return std::find(xtest_devices_.begin(), xtest_devices_.end(), source) != xtest_devices_.end();
  }

  bool relative(std::uint16_t source) const {
    return std::find(relative_pointers_.begin(), relative_pointers_.end(), source) != relative_pointers_.end();
  }

  // The step of x and y (valuators 0 and 1) a raw motion event carries, after the server's
  // pointer acceleration: what the pointer moves by. A valuator the event does not carry did not
  // move.
  static std::array<double, 2> raw_step(xcb_input_raw_motion_event_t* raw) {
    std::array<double, 2> step{0, 0};
    if (raw->valuators_len == 0) return step;
    const auto* mask = xcb_input_raw_button_press_valuator_mask(reinterpret_cast<xcb_input_raw_button_press_event_t*>(raw));
    const auto* values = xcb_input_raw_button_press_axisvalues(reinterpret_cast<xcb_input_raw_button_press_event_t*>(raw));
    std::size_t index = 0;  // values are listed for the set bits only, in order
    for (std::uint32_t bit = 0; bit < 2; ++bit) {
      if (!(mask[0] & (1u << bit))) continue;
      step[bit] = static_cast<double>(values[index].integral) + static_cast<double>(values[index].frac) / 4294967296.0;
      ++index;
    }
    return step;
  }

  void read_active_window() {
    auto cookie = xcb_get_property(conn_, 0, root_, net_active_window_, XCB_ATOM_WINDOW, 0, 1);
    auto property = reply(xcb_get_property_reply(conn_, cookie, nullptr));
    active_ = XCB_NONE;
    if (property && property->format == 32 && xcb_get_property_value_length(property.get()) >= 4)
      std::memcpy(&active_, xcb_get_property_value(property.get()), sizeof active_);
  }

  // Hidden: the cursor image has no visible pixel.
  void read_cursor() {
    auto image = reply(xcb_xfixes_get_cursor_image_reply(conn_, xcb_xfixes_get_cursor_image(conn_), nullptr));
    if (!image) {
      cursor_hidden_.reset();
      return;
    }
    const auto* pixels = xcb_xfixes_get_cursor_image_cursor_image(image.get());
    const auto count = static_cast<std::size_t>(xcb_xfixes_get_cursor_image_cursor_image_length(image.get()));
    bool hidden = true;
    for (std::size_t i = 0; i < count && hidden; ++i) hidden = (pixels[i] >> 24) == 0;
    cursor_hidden_ = hidden;
  }

  std::uint8_t held_modifiers() {
    if (!keyboard_) {
      if (auto keys = reply(xcb_query_keymap_reply(conn_, xcb_query_keymap(conn_), nullptr)))
        return keymap_.modifiers_in(keys->keys);
      return 0;
    }
    return keymap_.modifiers_in(keys_down_.data());
  }

  void remember(xcb_timestamp_t time, HookEvent::Kind kind, std::uint32_t detail, bool swallow) {
    decisions_[next_decision_++ % decisions_.size()] = Decision{time, kind, detail, swallow};
  }

  const Decision* decision_for(xcb_timestamp_t time, HookEvent::Kind kind, std::uint32_t detail) const {
    for (const auto& d : decisions_)
      if (d.time == time && d.kind == kind && d.detail == detail) return &d;
    return nullptr;
  }

  // Delivers every pending event; answers whether there was any.
  bool drain(input::HookSink& sink) {
    bool any = false;
    for (bool more = true; more;) {
      more = false;
      if (conn_) {
        while (auto* event = xcb_poll_for_event(conn_)) {
          handle(event, sink);
          std::free(event);
          more = true;
        }
      }
      if (grab_conn_) {
        while (auto* event = xcb_poll_for_event(grab_conn_)) {
          handle_grabbed(event, sink);
          std::free(event);
          more = true;
        }
      }
      any = any || more;
    }
    return any;
  }

  void handle(xcb_generic_event_t* event, input::HookSink& sink) {
    const auto type = event->response_type & 0x7f;
    if (type == XCB_GE_GENERIC) {
      auto* generic = reinterpret_cast<xcb_ge_generic_event_t*>(event);
      if (generic->extension == xi_opcode_) handle_xi(generic, sink);
      return;
    }
    if (type == XCB_PROPERTY_NOTIFY) {
      auto* property = reinterpret_cast<xcb_property_notify_event_t*>(event);
      if (property->window == root_ && property->atom == net_active_window_) read_active_window();
      return;
    }
    if (type == XCB_MAPPING_NOTIFY) {
      keymap_ready_ = keymap_.load(conn_);
      regrab();
      return;
    }
    if (xfixes_event_ && type == xfixes_event_ + XCB_XFIXES_CURSOR_NOTIFY) read_cursor();
  }

  void handle_xi(xcb_ge_generic_event_t* generic, input::HookSink& sink) {
    switch (generic->event_type) {
      case XCB_INPUT_RAW_KEY_PRESS:
      case XCB_INPUT_RAW_KEY_RELEASE: {
        auto* raw = reinterpret_cast<xcb_input_raw_key_press_event_t*>(generic);
        const bool pressed = generic->event_type == XCB_INPUT_RAW_KEY_PRESS;
        const auto keycode = static_cast<std::uint8_t>(raw->detail);
        if (pressed)
          keys_down_[keycode / 8] |= static_cast<std::uint8_t>(1u << (keycode % 8));
        else
          keys_down_[keycode / 8] &= static_cast<std::uint8_t>(~(1u << (keycode % 8)));
        if (!keyboard_) return;
        const auto vk = keymap_.virtual_key_of(keycode);
        if (vk == 0) return;
        const bool swallow = sink.on_hook_event(
            HookEvent{HookEvent::Kind::Key, pressed, injected(raw->sourceid), vk, keymap_.modifiers_in(keys_down_.data())});
        if (pressed) remember(raw->time, HookEvent::Kind::Key, keycode, swallow);
        return;
      }
      case XCB_INPUT_RAW_BUTTON_PRESS:
      case XCB_INPUT_RAW_BUTTON_RELEASE: {
        auto* raw = reinterpret_cast<xcb_input_raw_button_press_event_t*>(generic);
        const auto index = index_of_x_button(raw->detail);
        if (!index) return;
        const bool pressed = generic->event_type == XCB_INPUT_RAW_BUTTON_PRESS;
        const bool swallow = sink.on_hook_event(
            HookEvent{HookEvent::Kind::Button, pressed, injected(raw->sourceid), *index, held_modifiers()});
        if (pressed) remember(raw->time, HookEvent::Kind::Button, raw->detail, swallow);
        return;
      }
      case XCB_INPUT_RAW_MOTION: {
        auto* raw = reinterpret_cast<xcb_input_raw_motion_event_t*>(generic);
        // Positions of a tablet or a touch screen are no steps: those devices are not measured.
        if (!relative(raw->sourceid) && !injected(raw->sourceid)) return;
        const auto [dx, dy] = raw_step(raw);
        sink.on_hook_event(HookEvent{.kind = HookEvent::Kind::Motion, .injected = injected(raw->sourceid), .dx = dx, .dy = dy});
        return;
      }
      case XCB_INPUT_HIERARCHY:
        refresh_xtest_devices();
        regrab();
        return;
      default:
        return;
    }
  }

  // A grabbed press (the device is frozen until answered): swallow it when the hook path said so
  // for the same event, else replay it to whoever would have had it.
  void handle_grabbed(xcb_generic_event_t* event, input::HookSink& sink) {
    if ((event->response_type & 0x7f) != XCB_GE_GENERIC) return;
    auto* generic = reinterpret_cast<xcb_ge_generic_event_t*>(event);
    if (generic->extension != xi_opcode_) return;
    if (generic->event_type != XCB_INPUT_KEY_PRESS && generic->event_type != XCB_INPUT_BUTTON_PRESS) return;
    auto* device = reinterpret_cast<xcb_input_key_press_event_t*>(generic);  // same layout for buttons
    const auto kind = generic->event_type == XCB_INPUT_KEY_PRESS ? HookEvent::Kind::Key : HookEvent::Kind::Button;

    bool swallow = false;
    const bool repeat = kind == HookEvent::Kind::Key && (device->flags & XCB_INPUT_KEY_EVENT_FLAGS_KEY_REPEAT);
    if (!repeat) {
      // The raw event of the same press is sent before the grabbed one; wait briefly for it.
      const auto until = instant_now() + std::chrono::milliseconds(5);
      const Decision* decision = nullptr;
      while (!(decision = decision_for(device->time, kind, device->detail)) && instant_now() < until && conn_) {
        bool any = false;
        while (auto* pending = xcb_poll_for_event(conn_)) {
          handle(pending, sink);
          std::free(pending);
          any = true;
        }
        if (!any) {
          pollfd fd{xcb_get_file_descriptor(conn_), POLLIN, 0};
          poll(&fd, 1, 1);
        }
      }
      swallow = decision && decision->swallow;
    }
    if (swallow) {
      xcb_input_xi_allow_events(grab_conn_, device->time, device->deviceid, XCB_INPUT_EVENT_MODE_ASYNC_DEVICE, 0, 0);
      xcb_input_xi_ungrab_device(grab_conn_, device->time, device->deviceid);
    } else {
      xcb_input_xi_allow_events(grab_conn_, device->time, device->deviceid, XCB_INPUT_EVENT_MODE_REPLAY_DEVICE, 0, 0);
    }
    xcb_flush(grab_conn_);
  }

  struct Grab {
    std::uint8_t type;
    std::uint32_t detail;
    std::uint16_t device;
  };

  void regrab() {
    if (!grab_conn_) return;
    const std::uint32_t any_modifier = XCB_INPUT_MODIFIER_MASK_ANY;
    for (const auto& grab : grabs_)
      xcb_input_xi_passive_ungrab_device(grab_conn_, root_, grab.detail, grab.device, 1, grab.type, &any_modifier);
    grabs_.clear();

    // Grabbed on each master device by its own id, so that exactly that device freezes.
    std::vector<Grab> wanted;
    for (const auto& input : swallow_inputs_) {
      if (input.kind == HookInput::Kind::Mouse) {
        if (input.code < kXButtonOfIndex.size())
          for (auto device : master_pointers_)
            wanted.push_back(Grab{XCB_INPUT_GRAB_TYPE_BUTTON, kXButtonOfIndex[input.code], device});
      } else {
        for (auto keycode : keymap_.keycodes_of_virtual_key(input.code))
          for (auto device : master_keyboards_) wanted.push_back(Grab{XCB_INPUT_GRAB_TYPE_KEYCODE, keycode, device});
      }
    }
    for (const auto& grab : wanted) {
      const std::uint32_t mask = grab.type == XCB_INPUT_GRAB_TYPE_BUTTON
                                     ? XCB_INPUT_XI_EVENT_MASK_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_BUTTON_RELEASE
                                     : XCB_INPUT_XI_EVENT_MASK_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_KEY_RELEASE;
      auto cookie = xcb_input_xi_passive_grab_device(grab_conn_, XCB_CURRENT_TIME, root_, XCB_NONE, grab.detail,
                                                     grab.device, 1, 1, grab.type, XCB_INPUT_GRAB_MODE_22_SYNC,
                                                     XCB_INPUT_GRAB_MODE_22_ASYNC, 0, &mask, &any_modifier);
      auto answer = reply(xcb_input_xi_passive_grab_device_reply(grab_conn_, cookie, nullptr));
      // A grab another program holds is left alone: that input is then never withheld.
      if (answer && answer->num_modifiers == 0) grabs_.push_back(grab);
    }
    xcb_flush(grab_conn_);
  }

  std::string display_;
  int wake_fd_ = -1;
  xcb_connection_t* conn_ = nullptr;
  xcb_connection_t* grab_conn_ = nullptr;
  xcb_window_t root_ = XCB_NONE;
  std::uint8_t xi_opcode_ = 0;
  std::uint8_t xfixes_event_ = 0;
  xcb_atom_t net_active_window_ = XCB_NONE;
  xcb_atom_t net_wm_pid_ = XCB_NONE;
  xcb_window_t active_ = XCB_NONE;
  std::optional<bool> cursor_hidden_;
  KeyMap keymap_;
  bool keymap_ready_ = false;
  bool keyboard_ = false;
  std::array<std::uint8_t, 32> keys_down_{};
  std::vector<std::uint16_t> xtest_devices_;
  std::vector<std::uint16_t> master_pointers_;
  std::vector<std::uint16_t> master_keyboards_;
  std::vector<std::uint16_t> relative_pointers_;
  std::vector<HookInput> swallow_inputs_;
  std::vector<Grab> grabs_;
  std::array<Decision, 16> decisions_{};
  std::size_t next_decision_ = 0;
};

}  // namespace

std::unique_ptr<input::HookBackend> make_hook_backend(const char* display) {
  return std::make_unique<X11HookBackend>(display ? display : "");
}

}  // namespace tarn::platform::x11
