// The key table: one row per physical key, naming it by its web key code (the KeyboardEvent
// `code`), its Windows virtual-key number and its XKB key name (the position on the keyboard,
// independent of the layout). Everything that maps keys reads this one table.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarn::platform {

// X(enumerator, web key code, Windows virtual key, XKB key name)
#define TARN_KEY_TABLE(X)                                   \
  X(KeyA, "KeyA", 0x41, "AC01")                             \
  X(KeyB, "KeyB", 0x42, "AB05")                             \
  X(KeyC, "KeyC", 0x43, "AB03")                             \
  X(KeyD, "KeyD", 0x44, "AC03")                             \
  X(KeyE, "KeyE", 0x45, "AD03")                             \
  X(KeyF, "KeyF", 0x46, "AC04")                             \
  X(KeyG, "KeyG", 0x47, "AC05")                             \
  X(KeyH, "KeyH", 0x48, "AC06")                             \
  X(KeyI, "KeyI", 0x49, "AD08")                             \
  X(KeyJ, "KeyJ", 0x4A, "AC07")                             \
  X(KeyK, "KeyK", 0x4B, "AC08")                             \
  X(KeyL, "KeyL", 0x4C, "AC09")                             \
  X(KeyM, "KeyM", 0x4D, "AB07")                             \
  X(KeyN, "KeyN", 0x4E, "AB06")                             \
  X(KeyO, "KeyO", 0x4F, "AD09")                             \
  X(KeyP, "KeyP", 0x50, "AD10")                             \
  X(KeyQ, "KeyQ", 0x51, "AD01")                             \
  X(KeyR, "KeyR", 0x52, "AD04")                             \
  X(KeyS, "KeyS", 0x53, "AC02")                             \
  X(KeyT, "KeyT", 0x54, "AD05")                             \
  X(KeyU, "KeyU", 0x55, "AD07")                             \
  X(KeyV, "KeyV", 0x56, "AB04")                             \
  X(KeyW, "KeyW", 0x57, "AD02")                             \
  X(KeyX, "KeyX", 0x58, "AB02")                             \
  X(KeyY, "KeyY", 0x59, "AD06")                             \
  X(KeyZ, "KeyZ", 0x5A, "AB01")                             \
  X(Digit0, "Digit0", 0x30, "AE10")                         \
  X(Digit1, "Digit1", 0x31, "AE01")                         \
  X(Digit2, "Digit2", 0x32, "AE02")                         \
  X(Digit3, "Digit3", 0x33, "AE03")                         \
  X(Digit4, "Digit4", 0x34, "AE04")                         \
  X(Digit5, "Digit5", 0x35, "AE05")                         \
  X(Digit6, "Digit6", 0x36, "AE06")                         \
  X(Digit7, "Digit7", 0x37, "AE07")                         \
  X(Digit8, "Digit8", 0x38, "AE08")                         \
  X(Digit9, "Digit9", 0x39, "AE09")                         \
  X(F1, "F1", 0x70, "FK01")                                 \
  X(F2, "F2", 0x71, "FK02")                                 \
  X(F3, "F3", 0x72, "FK03")                                 \
  X(F4, "F4", 0x73, "FK04")                                 \
  X(F5, "F5", 0x74, "FK05")                                 \
  X(F6, "F6", 0x75, "FK06")                                 \
  X(F7, "F7", 0x76, "FK07")                                 \
  X(F8, "F8", 0x77, "FK08")                                 \
  X(F9, "F9", 0x78, "FK09")                                 \
  X(F10, "F10", 0x79, "FK10")                               \
  X(F11, "F11", 0x7A, "FK11")                               \
  X(F12, "F12", 0x7B, "FK12")                               \
  X(F13, "F13", 0x7C, "FK13")                               \
  X(F14, "F14", 0x7D, "FK14")                               \
  X(F15, "F15", 0x7E, "FK15")                               \
  X(F16, "F16", 0x7F, "FK16")                               \
  X(F17, "F17", 0x80, "FK17")                               \
  X(F18, "F18", 0x81, "FK18")                               \
  X(F19, "F19", 0x82, "FK19")                               \
  X(F20, "F20", 0x83, "FK20")                               \
  X(F21, "F21", 0x84, "FK21")                               \
  X(F22, "F22", 0x85, "FK22")                               \
  X(F23, "F23", 0x86, "FK23")                               \
  X(F24, "F24", 0x87, "FK24")                               \
  X(Numpad0, "Numpad0", 0x60, "KP0")                        \
  X(Numpad1, "Numpad1", 0x61, "KP1")                        \
  X(Numpad2, "Numpad2", 0x62, "KP2")                        \
  X(Numpad3, "Numpad3", 0x63, "KP3")                        \
  X(Numpad4, "Numpad4", 0x64, "KP4")                        \
  X(Numpad5, "Numpad5", 0x65, "KP5")                        \
  X(Numpad6, "Numpad6", 0x66, "KP6")                        \
  X(Numpad7, "Numpad7", 0x67, "KP7")                        \
  X(Numpad8, "Numpad8", 0x68, "KP8")                        \
  X(Numpad9, "Numpad9", 0x69, "KP9")                        \
  X(NumpadMultiply, "NumpadMultiply", 0x6A, "KPMU")         \
  X(NumpadAdd, "NumpadAdd", 0x6B, "KPAD")                   \
  X(NumpadSubtract, "NumpadSubtract", 0x6D, "KPSU")         \
  X(NumpadDecimal, "NumpadDecimal", 0x6E, "KPDL")           \
  X(NumpadDivide, "NumpadDivide", 0x6F, "KPDV")             \
  X(NumpadEnter, "NumpadEnter", 0x0D, "KPEN")               \
  X(NumpadEqual, "NumpadEqual", 0x92, "KPEQ")               \
  X(Backspace, "Backspace", 0x08, "BKSP")                   \
  X(Tab, "Tab", 0x09, "TAB")                                \
  X(Enter, "Enter", 0x0D, "RTRN")                           \
  X(Pause, "Pause", 0x13, "PAUS")                           \
  X(CapsLock, "CapsLock", 0x14, "CAPS")                     \
  X(Escape, "Escape", 0x1B, "ESC")                          \
  X(Space, "Space", 0x20, "SPCE")                           \
  X(PageUp, "PageUp", 0x21, "PGUP")                         \
  X(PageDown, "PageDown", 0x22, "PGDN")                     \
  X(End, "End", 0x23, "END")                                \
  X(Home, "Home", 0x24, "HOME")                             \
  X(ArrowLeft, "ArrowLeft", 0x25, "LEFT")                   \
  X(ArrowUp, "ArrowUp", 0x26, "UP")                         \
  X(ArrowRight, "ArrowRight", 0x27, "RGHT")                 \
  X(ArrowDown, "ArrowDown", 0x28, "DOWN")                   \
  X(PrintScreen, "PrintScreen", 0x2C, "PRSC")               \
  X(Insert, "Insert", 0x2D, "INS")                          \
  X(Delete, "Delete", 0x2E, "DELE")                         \
  X(NumLock, "NumLock", 0x90, "NMLK")                       \
  X(ScrollLock, "ScrollLock", 0x91, "SCLK")                 \
  X(AudioVolumeMute, "AudioVolumeMute", 0xAD, "MUTE")       \
  X(AudioVolumeDown, "AudioVolumeDown", 0xAE, "VOL-")       \
  X(AudioVolumeUp, "AudioVolumeUp", 0xAF, "VOL+")           \
  X(MediaTrackNext, "MediaTrackNext", 0xB0, "I171")         \
  X(MediaTrackPrevious, "MediaTrackPrevious", 0xB1, "I173") \
  X(MediaStop, "MediaStop", 0xB2, "I174")                   \
  X(MediaPlayPause, "MediaPlayPause", 0xB3, "I172")         \
  X(MediaPause, "MediaPause", 0xB3, "I209")                 \
  X(MediaPlay, "MediaPlay", 0xFA, "I208")                   \
  X(Semicolon, "Semicolon", 0xBA, "AC10")                   \
  X(Equal, "Equal", 0xBB, "AE12")                           \
  X(Comma, "Comma", 0xBC, "AB08")                           \
  X(Minus, "Minus", 0xBD, "AE11")                           \
  X(Period, "Period", 0xBE, "AB09")                         \
  X(Slash, "Slash", 0xBF, "AB10")                           \
  X(Backquote, "Backquote", 0xC0, "TLDE")                   \
  X(BracketLeft, "BracketLeft", 0xDB, "AD11")               \
  X(Backslash, "Backslash", 0xDC, "BKSL")                   \
  X(BracketRight, "BracketRight", 0xDD, "AD12")             \
  X(Quote, "Quote", 0xDE, "AC11")                           \
  X(IntlBackslash, "IntlBackslash", 0xE2, "LSGT")           \
  X(ContextMenu, "ContextMenu", 0x5D, "COMP")               \
  X(ControlLeft, "ControlLeft", 0xA2, "LCTL")               \
  X(ControlRight, "ControlRight", 0xA3, "RCTL")             \
  X(AltLeft, "AltLeft", 0xA4, "LALT")                       \
  X(AltRight, "AltRight", 0xA5, "RALT")                     \
  X(ShiftLeft, "ShiftLeft", 0xA0, "LFSH")                   \
  X(ShiftRight, "ShiftRight", 0xA1, "RTSH")                 \
  X(MetaLeft, "MetaLeft", 0x5B, "LWIN")                     \
  X(MetaRight, "MetaRight", 0x5C, "RWIN")

// Numbers the rows of the key table by their position: KeyA is 1, KeyB is 2, Digit0 is 27, F1 is
// 37. The value is therefore neither a virtual-key number (KeyA's is 0x41) nor an XKB keycode, and
// must go through key_virtual_key or key_xkb_name to become one. Inserting, moving or removing a
// row renumbers the rows after it, so a number kept outside the running program would come to mean
// another key; the web key code is the stable form to keep.
enum class KeyCode : std::uint16_t {
  // Not a row of the table, so it has no web code, virtual key or XKB name there, and a loop over
  // kAllKeys does not meet it. Being zero, it is what a value-initialised KeyCode{} holds. It also
  // pushes the first row to 1, which makes a key's index in kAllKeys one less than its value:
  // Digit0 is 27 and stands at kAllKeys[26].
  None = 0,
// Keeps the first column of a row and drops the other three; the comma after the name separates it
// from the next row's, and the one left after the last row is allowed in an enum. The macro is
// undefined again right after use because macros ignore namespaces and would otherwise reach
// whatever includes this header. TARN_KEY_TABLE itself stays defined, so another expansion can
// pick out other columns in the same way.
#define TARN_KEY_ENUM(name, code, vk, xkb) name,
  // Expands to KeyA, KeyB and so on down to MetaRight. As the enum and kAllKeys come from the same
  // rows, a key added to the table appears in both, in the same order. Using an enumerator name
  // twice fails to compile here, but a repeated web code, virtual key or XKB name does not, since
  // those columns are discarded in this expansion.
  TARN_KEY_TABLE(TARN_KEY_ENUM)
#undef TARN_KEY_ENUM
};

// Every key of the table, in table order (KeyCode::None excluded).
inline constexpr KeyCode kAllKeys[] = {
#define TARN_KEY_LIST(name, code, vk, xkb) KeyCode::name,
    TARN_KEY_TABLE(TARN_KEY_LIST)
#undef TARN_KEY_LIST
};

// Exact (case-sensitive) web key code.
std::optional<KeyCode> key_from_web_code(std::string_view code);
// The same, ignoring ASCII case ("keya", "F1", "SPACE").
std::optional<KeyCode> key_from_web_code_ignore_case(std::string_view code);
// The way back from key_from_web_code. The table spells the web code exactly as the enumerator and
// no two rows share one, so the text identifies a single key. After key_from_web_code_ignore_case
// it gives the table's own spelling: "keya" finds KeyA, whose code is "KeyA".
std::string_view key_web_code(KeyCode key);
// This number cannot be turned back into a single key: Enter and NumpadEnter are both 0x0D, and
// MediaPlayPause and MediaPause are both 0xB3. Code that must tell such a pair apart has to keep
// the KeyCode. Left and right modifiers do have numbers of their own, for example 0xA2 for
// ControlLeft and 0xA3 for ControlRight.
std::uint16_t key_virtual_key(KeyCode key);
// A name of at most four characters, to be looked up in a keymap to get a keycode; it is not a
// keysym. It follows the place of the key, not what it types: KeyY is "AD06" even on a German
// layout, where that key types z, and Digit0 is "AE10" because it sits after the 9. Keys that
// share a virtual key differ here, as Enter is "RTRN" and NumpadEnter "KPEN".
std::string_view key_xkb_name(KeyCode key);

}  // namespace tarn::platform
