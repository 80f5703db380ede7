// Global hotkeys on Qt's own XCB connection. Each hotkey is a key grab on the root window in four
// variants (with and without NumLock and CapsLock), so it fires whatever the lock keys say. The
// press arrives through the grab; the keyboard is ungrabbed at once so the focused program keeps
// getting every other key while the hotkey is held, and the release is seen through XInput 2 raw
// key events, looked up by keycode. Key repeats are dropped.
#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCoreApplication>
#include <QGuiApplication>
#include <xcb/xcb.h>
#include <xcb/xinput.h>
// xkb.h names a member `explicit`, which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "keymap.hpp"
#include "tarn/platform/x11/x11.hpp"

namespace tarn::platform::x11 {

namespace {

// Presses travel from nativeEventFilter to on_press, which records the key in held_ and reports
// Pressed; release takes it out again and reports Released. Entries in registered_ are those whose
// grabs succeeded. The connection is borrowed and is not closed here.
class X11GlobalShortcuts final : public GlobalShortcuts, public QAbstractNativeEventFilter {
 public:
  explicit X11GlobalShortcuts(xcb_connection_t* connection) : conn_(connection) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    // Loaded before any registration, since both the keycodes and the modifier masks are looked up
    // in it.
    keymap_.load(conn_);

    if (const auto* xkb = xcb_get_extension_data(conn_, &xcb_xkb_id); xkb && xkb->present) {
      xkb_event_ = xkb->first_event;
      // With detectable auto-repeat a held key sends further presses with no releases between
      // them, which is what lets on_press recognise repeats. Otherwise each repeat would look like
      // a release and a new press.
      const std::uint32_t detectable = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
      std::free(xcb_xkb_per_client_flags_reply(
          conn_, xcb_xkb_per_client_flags(conn_, XCB_XKB_ID_USE_CORE_KBD, detectable, detectable, 0, 0, 0), nullptr));
    }
    if (const auto* xi = xcb_get_extension_data(conn_, &xcb_input_id); xi && xi->present) {
      xi_opcode_ = xi->major_opcode;
      // The protocol wants the mask words directly behind the header, hence one struct for both.
      // The length of 1 counts 4-byte words.
      struct {
        xcb_input_event_mask_t head;
        std::uint32_t mask;
      } raw{{1 /* all master devices */, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE};
      // Raw events are selected on the root window, so the release arrives whichever window has
      // the focus.
      xcb_input_xi_select_events(conn_, root_, 1, &raw.head);
    }
    xcb_flush(conn_);
    QCoreApplication::instance()->installNativeEventFilter(this);
  }

  ~X11GlobalShortcuts() override {
    // The application object may already be gone. The filter is removed first, so that no event
    // reaches an object being torn down.
    if (auto* app = QCoreApplication::instance()) app->removeNativeEventFilter(this);
    (void)shortcut_unregister_all();
  }

  Status shortcut_register(const Shortcut& shortcut) override {
    // Registering the same shortcut again succeeds without a second grab.
    for (const auto& existing : registered_)
      if (existing.shortcut == shortcut) return ok();
    Registered entry{shortcut, keymap_.keycodes_of(shortcut.code), modifier_mask(shortcut.modifiers)};
    if (entry.keycodes.empty()) return fail("that key is not on this keyboard");
    if (!grab(entry)) return fail("the key combination is already taken by another program");
    registered_.push_back(std::move(entry));
    return ok();
  }

  Status shortcut_unregister_all() override {
    // held_ is left as it is, so a hotkey that is down at this moment still reports its release.
    for (const auto& entry : registered_) ungrab(entry);
    registered_.clear();
    xcb_flush(conn_);
    return ok();
  }

  void set_handler(std::function<void(const Shortcut&, ShortcutState)> handler) override {
    handler_ = std::move(handler);
  }

  // Returning true keeps the event from Qt, and false lets Qt handle it as usual.
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    const auto kind = event->response_type & 0x7f;
    switch (kind) {
      case XCB_KEY_PRESS:
        return on_press(reinterpret_cast<xcb_key_press_event_t*>(event));
      case XCB_KEY_RELEASE: {
        auto* key = reinterpret_cast<xcb_key_release_event_t*>(event);
        // Key events for other windows are ordinary typing and belong to Qt.
        if (key->event != root_) return false;
        release(key->detail);  // the grab was still active when the key came up
        return true;
      }
      case XCB_GE_GENERIC: {
        auto* generic = reinterpret_cast<xcb_ge_generic_event_t*>(event);
        // Generic events of all extensions share one event code, so the extension's opcode has to
        // match as well as the event type.
        if (generic->extension != xi_opcode_ || generic->event_type != XCB_INPUT_RAW_KEY_RELEASE) return false;
        release(static_cast<xcb_keycode_t>(reinterpret_cast<xcb_input_raw_key_release_event_t*>(event)->detail));
        return true;
      }
      default:
        if (xkb_event_ && kind == xkb_event_) {
          // All XKB events share one event number too; the second byte tells which kind it is.
          const auto xkb_type = reinterpret_cast<std::uint8_t*>(event)[1];
          if (xkb_type == XCB_XKB_NEW_KEYBOARD_NOTIFY || xkb_type == XCB_XKB_MAP_NOTIFY) remap();
        } else if (kind == XCB_MAPPING_NOTIFY) {
          remap();
        }
        // Mapping changes are passed on even after remap, because Qt has to update its own keymap
        // as well.
        return false;
    }
  }

 private:
  // The mask holds Control, Shift, Alt and Super bits; the lock bits are added by lock_variants
  // when grabbing and ungrabbing.
  struct Registered {
    Shortcut shortcut;
    std::vector<xcb_keycode_t> keycodes;
    std::uint16_t mask;
  };
  // Holds a copy of the shortcut rather than a reference, because remap and
  // shortcut_unregister_all change registered_ while a key may be down.
  struct Held {
    xcb_keycode_t keycode;
    Shortcut shortcut;
  };

  // Which modifier bit Alt sits on depends on the keyboard mapping, so the keymap is asked first
  // and Mod1, the usual place, is used when it gives 0. The Super and NumLock lookups work alike
  // with Mod4 and Mod2.
  std::uint16_t alt_mask() const {
    const auto mask = keymap_.core_mask_of(KeyCode::AltLeft);
    return mask ? mask : static_cast<std::uint16_t>(XCB_MOD_MASK_1);
  }
  std::uint16_t super_mask() const {
    const auto mask = keymap_.core_mask_of(KeyCode::MetaLeft);
    return mask ? mask : static_cast<std::uint16_t>(XCB_MOD_MASK_4);
  }
  std::uint16_t num_lock_mask() const {
    const auto mask = keymap_.core_mask_of(KeyCode::NumLock);
    return mask ? mask : static_cast<std::uint16_t>(XCB_MOD_MASK_2);
  }

  // Turns the shortcut's own modifier flags into X mask bits: Control and Shift together give 4 |
  // 1 = 5.
  std::uint16_t modifier_mask(std::uint8_t modifiers) const {
    std::uint16_t mask = 0;
    if (modifiers & kControl) mask |= XCB_MOD_MASK_CONTROL;
    if (modifiers & kShift) mask |= XCB_MOD_MASK_SHIFT;
    if (modifiers & kAlt) mask |= alt_mask();
    if (modifiers & kSuper) mask |= super_mask();
    return mask;
  }

  // A key grab matches the modifier state exactly, so each lock state needs its own grab. With
  // NumLock on Mod2 the variants are 0, 2, 16 and 18.
  std::vector<std::uint16_t> lock_variants() const {
    const std::uint16_t caps = XCB_MOD_MASK_LOCK, num = num_lock_mask();
    return {0, caps, num, static_cast<std::uint16_t>(caps | num)};
  }

  // All variants or none: a conflict in any of them undoes the others.
  bool grab(const Registered& entry) {
    // All requests are sent before the first answer is awaited, so the waits overlap. A key found
    // at two keycodes makes eight requests.
    std::vector<xcb_void_cookie_t> cookies;
    for (auto keycode : entry.keycodes)
      for (auto variant : lock_variants())
        cookies.push_back(xcb_grab_key_checked(conn_, 0, root_, entry.mask | variant, keycode, XCB_GRAB_MODE_ASYNC,
                                               XCB_GRAB_MODE_ASYNC));
    bool ok = true;
    for (auto cookie : cookies) {
      if (auto* error = xcb_request_check(conn_, cookie)) {
        ok = false;
        std::free(error);
      }
    }
    // Ungrabbing a variant that was refused does no harm, as the server releases only this
    // client's own grabs.
    if (!ok) ungrab(entry);
    xcb_flush(conn_);
    return ok;
  }

  // Must see the same keycodes and NumLock mask as the grab did, so it has to run before the
  // keymap is reloaded. The requests are only queued; flushing is left to the callers.
  void ungrab(const Registered& entry) {
    for (auto keycode : entry.keycodes)
      for (auto variant : lock_variants()) xcb_ungrab_key(conn_, keycode, root_, entry.mask | variant);
  }

  // Handles presses on the root window and consumes them even when no shortcut matches; presses
  // for other windows go on to Qt.
  bool on_press(xcb_key_press_event_t* key) {
    if (key->event != root_) return false;
    // Let the focused program have the keyboard back at once.
    xcb_ungrab_keyboard(conn_, key->time);
    xcb_flush(conn_);
    // Masks out the lock and mouse button bits before comparing. Control with NumLock on Mod2
    // arrives as 4 | 16 = 20, and 20 reduced to the relevant bits is 4, the mask that was
    // registered.
    const std::uint16_t relevant = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT | alt_mask() | super_mask();
    for (const auto& entry : registered_) {
      if ((key->state & relevant) != entry.mask) continue;
      if (std::find(entry.keycodes.begin(), entry.keycodes.end(), key->detail) == entry.keycodes.end()) continue;
      for (const auto& held : held_)
        if (held.keycode == key->detail) return true;  // auto-repeat
      // Recorded before the handler runs, so the key already counts as held during the call.
      held_.push_back(Held{key->detail, entry.shortcut});
      if (handler_) handler_(entry.shortcut, ShortcutState::Pressed);
      return true;
    }
    return true;
  }

  // One key-up can arrive both as a core release and as a raw event. The first removes the entry,
  // so the second finds nothing and is not reported twice, and neither are releases of keys that
  // are no hotkey.
  void release(xcb_keycode_t keycode) {
    auto held = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.keycode == keycode; });
    if (held == held_.end()) return;
    // Copied out and erased before the handler is called, so held_ is already up to date if the
    // handler calls back into this object.
    const auto shortcut = held->shortcut;
    held_.erase(held);
    if (handler_) handler_(shortcut, ShortcutState::Released);
  }

  // The keyboard mapping changed: find the keys again and grab them where they are now.
  void remap() {
    // Released while keymap_ still has the old layout, because the NumLock variants are worked out
    // from it. After the reload the ungrabs could name other combinations and leave the old grabs
    // behind.
    for (const auto& entry : registered_) ungrab(entry);
    keymap_.load(conn_);
    // The list is rebuilt from the old entries, and an entry goes back only if its key exists in
    // the new mapping and its grab succeeds.
    auto entries = std::move(registered_);
    registered_.clear();
    for (auto& entry : entries) {
      entry.keycodes = keymap_.keycodes_of(entry.shortcut.code);
      entry.mask = modifier_mask(entry.shortcut.modifiers);
      if (!entry.keycodes.empty() && grab(entry)) registered_.push_back(std::move(entry));
    }
  }

  xcb_connection_t* conn_;
  xcb_window_t root_ = XCB_NONE;
  KeyMap keymap_;
  std::uint8_t xi_opcode_ = 0;
  // Stays 0 without XKB, which the event filter takes to mean that there are no XKB events to look
  // for.
  std::uint8_t xkb_event_ = 0;
  std::vector<Registered> registered_;
  std::vector<Held> held_;
  std::function<void(const Shortcut&, ShortcutState)> handler_;
};

// Outside an X11 session: every registration is refused, so bindings fall back to nothing.
class UnavailableShortcuts final : public GlobalShortcuts {
 public:
  Status shortcut_register(const Shortcut&) override { return fail("global hotkeys need an X11 session"); }
  Status shortcut_unregister_all() override { return ok(); }
  void set_handler(std::function<void(const Shortcut&, ShortcutState)>) override {}
};

}  // namespace

// Always gives an object, so callers need no null check; outside X11 the failure shows when a
// shortcut is registered.
std::unique_ptr<GlobalShortcuts> make_global_shortcuts() {
  auto* app = qGuiApp;
  auto* x11 = app ? app->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->connection()) return std::make_unique<UnavailableShortcuts>();
  return std::make_unique<X11GlobalShortcuts>(x11->connection());
}

}  // namespace tarn::platform::x11
