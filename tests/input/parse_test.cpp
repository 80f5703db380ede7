/*
 * Checks how binding text becomes something the input hooks can match. Tables pair each text with
 * its expected result at two levels: parse_binding, which gives a keyboard code or mouse button
 * with modifier bits or says not hookable, and platform::shortcut_parse, which gives a key with
 * modifiers or an error. Some texts pass the second but not the first, such as IntlBackslash, so
 * the two tables differ on purpose. A further test checks that the key table both levels name
 * their keys from has no repeated names. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <set>

#include "tarn/input/binding.hpp"
#include "tarn/platform/keys.hpp"
#include "tarn/platform/shortcut.hpp"

namespace tarn::input {
namespace {

using P = ParsedBinding;

// One row of the table: a binding as a user could write it, and the whole result it must give. A
// text that cannot be hooked is still a result, compared like the others, not an error.
struct ParseCase {
  const char* text;
  ParsedBinding expected;
};

class ParseBinding : public ::testing::TestWithParam<ParseCase> {};

// Runs once per row of the table below, so a failing row is reported as its own test and does not
// stop the rest.
TEST_P(ParseBinding, Parses) {
  const auto& c = GetParam();
  // The quotes keep an empty text or outer blanks visible in the failure message.
  EXPECT_EQ(parse_binding(c.text), c.expected) << '"' << c.text << '"';
}

// Mouse codes count from zero, so Mouse4 gives 3 and MouseMiddle gives 2. Modifiers are bits
// joined with OR: a repeated one changes nothing, and all four together give 15. Win is accepted
// before a mouse button but not before a key, because only keys go through the shortcut parser.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseBinding,
    ::testing::Values(
        // Keys with modifiers; case and blanks around the parts do not count.
        ParseCase{"Control+Shift+KeyK", P::keyboard(75, MOD_CTRL | MOD_SHIFT)},
        ParseCase{"control+shift+keyk", P::keyboard(75, MOD_CTRL | MOD_SHIFT)},
        ParseCase{" Control + Shift + KeyK ", P::keyboard(75, MOD_CTRL | MOD_SHIFT)},
        ParseCase{"Ctrl+Ctrl+KeyA", P::keyboard(65, MOD_CTRL)},
        ParseCase{"Super+Digit3", P::keyboard(51, MOD_WIN)},
        ParseCase{"Option+Digit0", P::keyboard(48, MOD_ALT)},
        ParseCase{"Alt+Shift+Control+Super+Space", P::keyboard(32, 15)},
        // Function keys: F1-F24 only.
        ParseCase{"F1", P::keyboard(112, 0)}, ParseCase{"F24", P::keyboard(135, 0)},
        ParseCase{"F25", P::not_hookable()}, ParseCase{"f12", P::keyboard(123, 0)},
        // Numpad and the named keys, with the shared codes.
        ParseCase{"Numpad5", P::keyboard(101, 0)}, ParseCase{"Enter", P::keyboard(13, 0)},
        ParseCase{"NumpadEnter", P::keyboard(13, 0)}, ParseCase{"MediaPlayPause", P::keyboard(179, 0)},
        ParseCase{"MediaPause", P::keyboard(179, 0)}, ParseCase{"MediaPlay", P::keyboard(250, 0)},
        ParseCase{"ArrowUp", P::keyboard(38, 0)}, ParseCase{"Backquote", P::keyboard(192, 0)},
        ParseCase{"NumpadSubtract", P::keyboard(109, 0)}, ParseCase{"Quote", P::keyboard(222, 0)},
        // The shortcut parser's own short names reach the same keys.
        ParseCase{"Ctrl+k", P::keyboard(75, MOD_CTRL)}, ParseCase{"7", P::keyboard(55, 0)},
        // Mouse buttons, any case; never passed to the shortcut parser.
        ParseCase{"Alt+Mouse4", P::mouse(3, MOD_ALT)}, ParseCase{"MOUSEMIDDLE", P::mouse(2, 0)},
        ParseCase{"mousebutton5", P::mouse(4, 0)}, ParseCase{"MouseLeft", P::mouse(0, 0)},
        ParseCase{"Mouse2", P::mouse(1, 0)}, ParseCase{"Win+Mouse5", P::mouse(4, MOD_WIN)},
        ParseCase{"Windows+Command+Mouse3", P::mouse(2, MOD_WIN)},
        // Not hookable.
        ParseCase{"", P::not_hookable()}, ParseCase{"+KeyA", P::not_hookable()},
        ParseCase{"Ctrl++KeyA", P::not_hookable()}, ParseCase{"Ctrl+", P::not_hookable()},
        ParseCase{"KeyA+", P::not_hookable()}, ParseCase{"Hyper+KeyA", P::not_hookable()},
        ParseCase{"Win+KeyK", P::not_hookable()},  // the shortcut parser does not take WIN
        ParseCase{"CommandOrControl+KeyK", P::not_hookable()},
        ParseCase{"CmdOrCtrl+KeyK", P::not_hookable()}, ParseCase{"IntlBackslash", P::not_hookable()},
        ParseCase{"ContextMenu", P::not_hookable()}, ParseCase{"NumpadEqual", P::not_hookable()},
        ParseCase{"ShiftLeft", P::not_hookable()}, ParseCase{"Fn", P::not_hookable()},
        ParseCase{"Mouse6", P::not_hookable()}, ParseCase{"KeyA+KeyB", P::not_hookable()},
        ParseCase{"Shift", P::not_hookable()}));

// The virtual-key codes of every named key the hooks serve.
TEST(ParseBindingKeys, NamedKeysMapToTheirVirtualKeys) {
  // Letters and digits use their ASCII value (KeyZ is 90, Digit9 is 57), numpad digits count from
  // 96 (Numpad9 is 96 + 9 = 105) and function keys from F1 at 112 (F13 is 112 + 12 = 124).
  // ArrowUp, Enter, Quote and a few others are checked in the table above instead.
  const std::pair<const char*, std::uint32_t> table[] = {
      {"Backspace", 8},        {"Tab", 9},           {"Pause", 19},          {"CapsLock", 20},
      {"Escape", 27},          {"Space", 32},        {"PageUp", 33},         {"PageDown", 34},
      {"End", 35},             {"Home", 36},         {"ArrowLeft", 37},      {"ArrowRight", 39},
      {"ArrowDown", 40},       {"PrintScreen", 44},  {"Insert", 45},         {"Delete", 46},
      {"NumpadMultiply", 106}, {"NumpadAdd", 107},   {"NumpadDecimal", 110}, {"NumpadDivide", 111},
      {"NumLock", 144},        {"ScrollLock", 145},  {"AudioVolumeMute", 173}, {"AudioVolumeDown", 174},
      {"AudioVolumeUp", 175},  {"MediaTrackNext", 176}, {"MediaTrackPrevious", 177}, {"MediaStop", 178},
      {"Semicolon", 186},      {"Equal", 187},       {"Comma", 188},         {"Minus", 189},
      {"Period", 190},         {"Slash", 191},       {"BracketLeft", 219},   {"Backslash", 220},
      {"BracketRight", 221},   {"KeyZ", 90},         {"Digit9", 57},         {"Numpad0", 96},
      {"Numpad9", 105},        {"F13", 124}};
  for (const auto& [name, vk] : table) EXPECT_EQ(parse_binding(name), P::keyboard(vk, 0)) << name;
}

TEST(KeyTable, RowsAreUnique) {
  // The sets hold views, not copies, so the names must outlive the loop.
  std::set<std::string_view> web, xkb;
  for (auto key : platform::kAllKeys) {
    // insert reports false for a name already present, so the message shows the repeated name.
    EXPECT_TRUE(web.insert(platform::key_web_code(key)).second) << platform::key_web_code(key);
    EXPECT_TRUE(xkb.insert(platform::key_xkb_name(key)).second) << platform::key_xkb_name(key);
    // The lookup must lead back to the same key, which a web code shared by two rows could not do
    // for both.
    EXPECT_EQ(platform::key_from_web_code(platform::key_web_code(key)), key);
  }
}

struct ShortcutCase {
  const char* text;
  std::optional<platform::Shortcut> expected;  // nullopt: rejected
};

TEST(ShortcutParse, AcceptsAndRejects) {
  using platform::KeyCode;
  using platform::Shortcut;
  // The key must come last and there must be exactly one: KeyA+Ctrl and KeyA+KeyB are both
  // rejected, as is a modifier alone.
  const ShortcutCase cases[] = {
      {"F1", Shortcut{0, KeyCode::F1}},
      {"Control+Shift+KeyA", Shortcut{platform::kControl | platform::kShift, KeyCode::KeyA}},
      {" ctrl + alt + a ", Shortcut{platform::kControl | platform::kAlt, KeyCode::KeyA}},
      {"CommandOrControl+Digit1", Shortcut{platform::kControl, KeyCode::Digit1}},
      {"Super+Space", Shortcut{platform::kSuper, KeyCode::Space}},
      {"Esc", Shortcut{0, KeyCode::Escape}},
      {"IntlBackslash", Shortcut{0, KeyCode::IntlBackslash}},
      {"", std::nullopt},
      {"Ctrl+", std::nullopt},
      {"+F1", std::nullopt},
      {"Win+KeyK", std::nullopt},
      {"Shift", std::nullopt},
      {"KeyA+Ctrl", std::nullopt},
      {"KeyA+KeyB", std::nullopt},
      {"F25", std::nullopt},
      {"Ctrl+Banana", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = platform::shortcut_parse(c.text);
    if (c.expected) {
      // An assertion that ends the test, since the next line dereferences the result. The error
      // text is read only when this fails.
      ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(parsed.has_value()) << c.text;
      // The check above does not stop the test, so this guard keeps error() from being read on a
      // successful parse.
      if (!parsed) {
        EXPECT_FALSE(parsed.error().empty());
      }
    }
  }
}

}  // namespace
}  // namespace tarn::input
