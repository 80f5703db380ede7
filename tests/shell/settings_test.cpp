/*
 * Checks how the keybinds and the list of open popups are read from JSON, written back and kept in
 * the settings store. The reader and the two writers are first tested on bare JSON values. The
 * next tests go through an in-memory application, where a successful save is followed by the apply
 * hook and an event; the fixture records the hook's calls, and the store tells what is in memory
 * from what was saved. The last tests switch the same application to real files and look at the
 * text on disk. The hook is not tied to one application, so it has to be cleared after each test.
 */
#include "tarn/shell/settings.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tarn/platform/memory_app.hpp"
#include "tarn/shell/app_state.hpp"

namespace tarn::shell {
namespace {

namespace fs = std::filesystem;

// Fills the record by position, and five of its members are texts: a change in their declaration
// order would compile and silently swap keys. The defaults "F1" and true are those the reader uses
// for absent members, so a case names just what differs.
Keybinds make(std::string ptt, std::string ptm, std::string mic, std::string deafen, std::string hud = "F1",
              bool capture = true) {
  return Keybinds{std::move(ptt), std::move(ptm), std::move(mic), std::move(deafen), std::move(hud), capture};
}

TEST(KeybindsReader, FormsDefaultsAndErrorTexts) {
  // The error is looked at only when no record is expected, which is why the good cases can leave
  // it null.
  struct Case {
    const char* json;
    std::optional<Keybinds> expected;
    const char* error;
  };
  // Names are matched exactly, so "PushToTalk" counts as an unknown member and the real one as
  // missing. A null is a wrong type, not an absent member. Arrays need the first four elements,
  // although the message for a shorter one speaks of 6. Elements are checked in order before the
  // length is found too great: seven elements with a 7 in third place report the integer, while
  // seven with good types report the length.
  const Case cases[] = {
      // Objects: by name, defaults for the last two, other members ignored, the last duplicate wins.
      {R"({"pushToTalk":"F5","pushToMute":"","toggleMic":"","toggleDeafen":""})", make("F5", "", "", ""), nullptr},
      {R"({"pushToTalk":"Mouse4","pushToMute":"Control+KeyM","toggleMic":"KeyN","toggleDeafen":"Alt+KeyD",
          "toggleHud":"F2","captureKeybinds":false,"extra":[1,2]})",
       make("Mouse4", "Control+KeyM", "KeyN", "Alt+KeyD", "F2", false), nullptr},
      {R"({"pushToTalk":"F5","pushToTalk":"F6","pushToMute":"","toggleMic":"","toggleDeafen":""})",
       make("F6", "", "", ""), nullptr},
      {R"({"PushToTalk":"F5","pushToMute":"","toggleMic":"","toggleDeafen":""})", std::nullopt,
       "missing field `pushToTalk`"},
      {R"({"pushToMute":"","toggleMic":"","toggleDeafen":"","toggleHud":"F2"})", std::nullopt,
       "missing field `pushToTalk`"},
      {R"({"pushToTalk":"","pushToMute":"","toggleMic":""})", std::nullopt, "missing field `toggleDeafen`"},
      {R"({"pushToTalk":"","pushToMute":"","toggleMic":"","toggleDeafen":"","captureKeybinds":null})", std::nullopt,
       "invalid type: null, expected a boolean"},
      {R"({"pushToTalk":"","pushToMute":"","toggleMic":5,"toggleDeafen":""})", std::nullopt,
       "invalid type: integer `5`, expected a string"},
      {R"({"pushToTalk":"","pushToMute":"","toggleMic":"","toggleDeafen":"","toggleHud":null})", std::nullopt,
       "invalid type: null, expected a string"},
      {R"({"pushToTalk":true,"pushToMute":"","toggleMic":"","toggleDeafen":""})", std::nullopt,
       "invalid type: boolean `true`, expected a string"},
      {R"({"pushToTalk":"","pushToMute":-2,"toggleMic":"","toggleDeafen":""})", std::nullopt,
       "invalid type: integer `-2`, expected a string"},
      {R"({"pushToTalk":"","pushToMute":"","toggleMic":1.5,"toggleDeafen":""})", std::nullopt,
       "invalid type: floating point `1.5`, expected a string"},
      {R"({"pushToTalk":{},"pushToMute":"","toggleMic":"","toggleDeafen":""})", std::nullopt,
       "invalid type: map, expected a string"},
      {R"({"pushToTalk":"","pushToMute":"","toggleMic":"","toggleDeafen":"","captureKeybinds":"yes"})", std::nullopt,
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"pushToTalk":"","pushToMute":"","toggleMic":"","toggleDeafen":"","captureKeybinds":[]})", std::nullopt,
       "invalid type: sequence, expected a boolean"},
      // Texts are quoted with their control characters escaped.
      {R"({"pushToTalk":"","pushToMute":"","toggleMic":"","toggleDeafen":"","captureKeybinds":"\u0000\u001b\t\\\"\u007f"})",
       std::nullopt, R"(invalid type: string "\0\u{1b}\t\\\"\u{7f}", expected a boolean)"},
      // Arrays: by position.
      {R"(["","","",""])", make("", "", "", ""), nullptr},
      {R"(["F5","","","","F3"])", make("F5", "", "", "", "F3"), nullptr},
      {R"(["F5","","","","F3",false])", make("F5", "", "", "", "F3", false), nullptr},
      {R"(["","",""])", std::nullopt, "invalid length 3, expected struct Keybinds with 6 elements"},
      {R"([])", std::nullopt, "invalid length 0, expected struct Keybinds with 6 elements"},
      {R"(["","","","","F1",true,"x"])", std::nullopt, "invalid length 7, expected fewer elements in array"},
      {R"(["","",7,"","F1",true,"x"])", std::nullopt, "invalid type: integer `7`, expected a string"},
      {R"(["","","","","F1","true"])", std::nullopt, "invalid type: string \"true\", expected a boolean"},
      // Anything else.
      {R"("F1")", std::nullopt, "invalid type: string \"F1\", expected struct Keybinds"},
      {R"(12)", std::nullopt, "invalid type: integer `12`, expected struct Keybinds"},
      {R"(false)", std::nullopt, "invalid type: boolean `false`, expected struct Keybinds"},
      {R"(null)", std::nullopt, "invalid type: null, expected struct Keybinds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The text itself must parse, so each error below comes from the keybinds reader and not from
    // the JSON parser.
    auto value = json_from_slice(c.json);
    ASSERT_TRUE(value);
    auto read = keybinds_from_json(*value);
    if (c.expected) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, *c.expected);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

TEST(KeybindsWriter, AnswerInDeclarationOrderStoreInNameOrder) {
  const Keybinds k = make("Mouse4", "", "KeyN", "", "F1", true);
  // The answer to the page follows the order of the record's members; the stored form below sorts
  // them by name, so "captureKeybinds" moves from last to first.
  EXPECT_EQ(json_to_string(keybinds_to_json(k)),
            R"({"pushToTalk":"Mouse4","pushToMute":"","toggleMic":"KeyN","toggleDeafen":"","toggleHud":"F1","captureKeybinds":true})");
  EXPECT_EQ(json_to_string(keybinds_to_stored_json(k)),
            R"({"captureKeybinds":true,"pushToMute":"","pushToTalk":"Mouse4","toggleDeafen":"","toggleHud":"F1","toggleMic":"KeyN"})");
  // Objects are read by name, so both orders give back the same record.
  EXPECT_EQ(keybinds_from_json(keybinds_to_stored_json(k)), k);
  EXPECT_EQ(keybinds_from_json(keybinds_to_json(k)), k);
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = platform::MemoryApp::create();
    app->manage_app_state(std::make_shared<AppState>());
    applied.clear();
    // The hook captures this fixture, and so must not outlive it.
    set_apply_keybinds_hook([this](platform::App&, const Keybinds& k) { applied.push_back(k); });
  }
  // Without this, a later keybinds change would call into a fixture that is already destroyed.
  void TearDown() override { set_apply_keybinds_hook(nullptr); }

  // The store the code under test opens by the same name, so a value set here is what the next
  // load finds.
  std::shared_ptr<platform::MemoryStore> store() { return app->memory_store(kSettingsFile); }
  // Kept as text, so that comparisons also cover the order of the members.
  std::string answer() { return json_to_string(get_keybinds(*app)); }

  std::shared_ptr<platform::MemoryApp> app;
  std::vector<Keybinds> applied;
};

constexpr const char* kDefaultAnswer =
    R"({"pushToTalk":"","pushToMute":"","toggleMic":"","toggleDeafen":"","toggleHud":"F1","captureKeybinds":true})";

TEST_F(SettingsTest, LoadFallsBackToTheDefaultsAndLeavesABadValueAlone) {
  EXPECT_EQ(answer(), kDefaultAnswer);  // nothing stored
  // Only "pushToTalk" is missing, yet the whole record is refused: the load gives "F1" for the HUD
  // key and not the stored "F2".
  const Json bad = *json_from_slice(R"({"pushToMute":"","toggleMic":"","toggleDeafen":"","toggleHud":"F2"})");
  store()->set(kKeybindsKey, bad);
  EXPECT_EQ(load_keybinds(*app), Keybinds{});
  // Loading must not repair or replace the bad value, in memory or by a save.
  EXPECT_EQ(store()->get(kKeybindsKey), bad);
  EXPECT_EQ(store()->save_count(), 0);

  store()->set(kKeybindsKey, *json_from_slice(R"({"pushToTalk":"F5","pushToMute":"","toggleMic":"","toggleDeafen":""})"));
  EXPECT_EQ(load_keybinds(*app), make("F5", "", "", ""));

  // The good "F5" record is still in the store, but a store that cannot be opened answers like an
  // empty one.
  app->fail_store_open = true;
  EXPECT_EQ(answer(), kDefaultAnswer);
}

TEST_F(SettingsTest, SetSavesThenAppliesThenAnnounces) {
  const Keybinds k = make("Mouse4", "", "", "", "F2", false);
  ASSERT_TRUE(set_keybinds(*app, k));
  EXPECT_EQ(store()->save_count(), 1);
  // Looks at the saved content, not the store's memory, and expects the form sorted by name.
  EXPECT_EQ(store()->saved().at(kKeybindsKey), keybinds_to_stored_json(k));
  EXPECT_EQ(applied, std::vector<Keybinds>{k});
  auto events = app->events_named(kKeybindsChangedEvent);
  ASSERT_EQ(events.size(), 1u);
  // The event carries no keybinds, so a listener has to ask for the new ones.
  EXPECT_TRUE(events[0].payload.is_null());
  EXPECT_EQ(load_keybinds(*app), k);
}

TEST_F(SettingsTest, AFailedSaveRejectsAppliesNothingButKeepsTheRecordInMemory) {
  // The failure hits the write alone; the store still opens and takes the value into its memory.
  store()->fail_save = true;
  const Keybinds k = make("F7", "", "", "");
  auto result = set_keybinds(*app, k);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Permission denied (os error 13)");
  // The hook and the event depend on the save, so a rejected change is neither applied nor
  // announced.
  EXPECT_TRUE(applied.empty());
  EXPECT_TRUE(app->events().empty());
  EXPECT_EQ(load_keybinds(*app), k);  // answered from the store's memory from now on

  // The next successful save of the store, whoever makes it, writes it.
  store()->fail_save = false;
  // The popup call saves the whole store, so the keybinds left in memory by the failed save are
  // written along with it.
  set_popup_open(*app, "debug", true);
  EXPECT_EQ(store()->saved().at(kKeybindsKey), keybinds_to_stored_json(k));
}

TEST_F(SettingsTest, WithoutAStoreSetRejectsAndPopupsAreEmpty) {
  // Here the store does not even open, so unlike after a failed save there is no memory that could
  // keep the record.
  app->fail_store_open = true;
  auto result = set_keybinds(*app, make("F7", "", "", ""));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "no data directory");
  EXPECT_TRUE(applied.empty());
  EXPECT_TRUE(app->events().empty());
  // This call gives no result to check. It must get through without a store, and the list read
  // afterwards is empty.
  set_popup_open(*app, "debug", true);
  EXPECT_TRUE(load_open_popups(*app).empty());
}

TEST_F(SettingsTest, OpenPopupsKeepsOnlyDebugAndRejectsWrongShapes) {
  struct Case {
    const char* stored;
    std::vector<std::string> expected;
  };
  // Other texts are filtered out, and "Debug" is not "debug". One element that is no text voids
  // the whole list: ["debug","map",5] gives nothing, not even its valid "debug". Reading does not
  // remove duplicates, so two equal entries come back as two.
  const Case cases[] = {
      {R"(["debug"])", {"debug"}},
      {R"(["debug","Debug","map"])", {"debug"}},
      {R"(["debug","map",5])", {}},
      {R"(["debug","debug"])", {"debug", "debug"}},
      {R"([])", {}},
      {R"("debug")", {}},
      {R"({"debug":true})", {}},
      {R"(null)", {}},
  };
  EXPECT_TRUE(load_open_popups(*app).empty());  // absent
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    store()->set(kOpenPopupsKey, *json_from_slice(c.stored));
    EXPECT_EQ(load_open_popups(*app), c.expected);
  }
}

TEST_F(SettingsTest, SetPopupOpenKeepsOneCleanEntry) {
  // Starts from a foreign name and a duplicate. Opening "debug" twice must still end in a single
  // entry, so the list is rebuilt and not just appended to.
  store()->set(kOpenPopupsKey, *json_from_slice(R"(["map","debug","debug"])"));
  set_popup_open(*app, "debug", true);
  set_popup_open(*app, "debug", true);
  EXPECT_EQ(json_to_string(store()->saved().at(kOpenPopupsKey)), R"(["debug"])");
  set_popup_open(*app, "debug", false);
  // Closing the last popup leaves an empty array under the key.
  EXPECT_EQ(json_to_string(store()->saved().at(kOpenPopupsKey)), "[]");

  store()->set(kOpenPopupsKey, *json_from_slice(R"(["debug",5])"));  // wrong shape: overwritten clean
  set_popup_open(*app, "debug", true);
  EXPECT_EQ(json_to_string(store()->saved().at(kOpenPopupsKey)), R"(["debug"])");
}

// Runs the same application over real files, in a folder named after the process id and the test.
class SettingsFileTest : public SettingsTest {
 protected:
  void SetUp() override {
    // Has to come first: it creates the application that the lines below configure.
    SettingsTest::SetUp();
    dir = fs::temp_directory_path() /
          ("tarn-settings-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The folder is removed but not made again, so the first save has to create it.
    fs::remove_all(dir);
    app->data_dir = dir;
    app->file_stores = true;
  }
  void TearDown() override {
    fs::remove_all(dir);
    SettingsTest::TearDown();
  }
  std::string read(const char* name) {
    std::ifstream in(dir / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  fs::path dir;
};

TEST_F(SettingsFileTest, WritesTheFileByteForByte) {
  ASSERT_TRUE(set_keybinds(*app, make("Mouse4", "", "", "", "F1", true)));
  set_popup_open(*app, "debug", true);
  // Both settings share one file. Names are sorted at each level, the indent is two spaces, and no
  // line end follows the last brace.
  EXPECT_EQ(read("settings.json"),
            "{\n"
            "  \"keybinds\": {\n"
            "    \"captureKeybinds\": true,\n"
            "    \"pushToMute\": \"\",\n"
            "    \"pushToTalk\": \"Mouse4\",\n"
            "    \"toggleDeafen\": \"\",\n"
            "    \"toggleHud\": \"F1\",\n"
            "    \"toggleMic\": \"\"\n"
            "  },\n"
            "  \"openPopups\": [\n"
            "    \"debug\"\n"
            "  ]\n"
            "}");
  set_popup_open(*app, "debug", false);
  // An empty list is written on one line, unlike the list with an entry above.
  EXPECT_NE(read("settings.json").find("\"openPopups\": []\n}"), std::string::npos);
}

TEST_F(SettingsFileTest, ACorruptFileGivesDefaultsAndIsReplacedOnTheNextSave) {
  fs::create_directories(dir);
  // The text breaks off inside the object. The stream is a temporary, so the file is closed and
  // complete on disk before the next line reads it.
  std::ofstream(dir / "settings.json") << R"({"keybinds": {"pushToTalk": "F5", "pushToMute": "")";
  EXPECT_EQ(answer(), kDefaultAnswer);
  EXPECT_TRUE(load_open_popups(*app).empty());
  // Reading alone leaves the broken text as it was; only the save below replaces it.
  EXPECT_EQ(read("settings.json"), R"({"keybinds": {"pushToTalk": "F5", "pushToMute": "")");  // untouched

  ASSERT_TRUE(set_keybinds(*app, make("F5", "", "", "")));
  auto reread = json_from_slice(read("settings.json"));
  ASSERT_TRUE(reread);
  // The file parses again and holds the new record, with nothing left of the broken text.
  EXPECT_EQ(keybinds_from_json(reread->at("keybinds")), make("F5", "", "", ""));
}

TEST_F(SettingsFileTest, AnUnwritableFolderRejectsWithTheStoreError) {
  fs::create_directories(dir.parent_path());
  // A regular file in the folder's place makes the save fail for every user. Permission bits would
  // not do, because root passes over them.
  std::ofstream(dir) << "a file where the folder should be";
  auto result = set_keybinds(*app, make("F5", "", "", ""));
  ASSERT_FALSE(result);
  // The wording is left open here; what counts is that the caller gets some text, and that nothing
  // is applied or announced.
  EXPECT_FALSE(result.error().empty());
  EXPECT_TRUE(applied.empty());
  EXPECT_TRUE(app->events().empty());
  fs::remove(dir);
}

}  // namespace
}  // namespace tarn::shell
