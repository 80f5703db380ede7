/*
 * Checks how a command call is matched by name, has its arguments decoded and is answered, using
 * an in-memory app and a responder that records what it is told. Commands marked at_once have
 * answered by the time dispatch_command returns; the others answer from a task, which the tests
 * hold back and then drain. The return value of dispatch_command says just whether the name is
 * known, so a call with bad arguments still returns true and its error arrives through the
 * responder.
 */
#include "tarn/shell/dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "tarn/platform/memory_app.hpp"
#include "tarn/shell/app_state.hpp"

namespace tarn::shell {
namespace {

// Keeps the latest answer and counts them all. `ok` stays empty until the first one, so a missing
// answer differs from a rejection, and the count shows up a second answer.
class RecordingResponder final : public platform::CommandResponder {
 public:
  std::optional<bool> ok;
  Json value;
  int answers = 0;

 protected:
  void deliver(bool accepted, Json answer) override {
    ok = accepted;
    value = std::move(answer);
    ++answers;
  }
};

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { app_->manage_app_state(std::make_shared<AppState>()); }

  // Dispatches one call; answers whether the dispatcher knew the name.
  bool call(std::string name, Json args, std::shared_ptr<RecordingResponder>& responder) {
    // A new responder for each call, so a test may pass the same pointer again and still count
    // from zero.
    responder = std::make_shared<RecordingResponder>();
    platform::CommandCall c{std::move(name), std::move(args), "hud", app_, responder};
    return dispatch_command(c);
  }

  std::shared_ptr<platform::MemoryApp> app_ = platform::MemoryApp::create();
};

TEST_F(DispatcherTest, MatchesOnlyExactWholeNames) {
  // Near misses of one real name: other case, spaces around it, a shorter and a longer form, a
  // hyphen. None may be trimmed, folded or matched by prefix.
  for (const char* name : {"Hud_state", "HUD_STATE", "hud_state ", " hud_state", "hud_stat", "hud_state_x", "",
                           "hud-state", "plugin:event|emit"}) {
    std::shared_ptr<RecordingResponder> r;
    EXPECT_FALSE(call(name, Json::object(), r)) << '"' << name << '"';
    EXPECT_EQ(r->answers, 0) << "the bridge answers an unknown name, not the dispatcher";
  }
  std::shared_ptr<RecordingResponder> r;
  // The exact name, with the same arguments, shows that the spelling alone made the calls above
  // fail.
  ASSERT_TRUE(call("hud_state", Json::object(), r));
  EXPECT_EQ(r->ok, true);
  EXPECT_EQ(r->value, (Json{{"visible", false}})) << "an object, never a bare boolean";
}

TEST_F(DispatcherTest, RejectsMissingOrIllTypedArgumentsBeforeRunning) {
  struct Case {
    Json args;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {Json::object(), "command set_hud_visible missing required key visible"},
      {Json{{"Visible", true}}, "command set_hud_visible missing required key visible"},
      {Json{{"visible", "true"}},
       "invalid args `visible` for command `set_hud_visible`: invalid type: string \"true\", expected a boolean"},
      {Json{{"visible", 1}},
       "invalid args `visible` for command `set_hud_visible`: invalid type: integer `1`, expected a boolean"},
      {Json{{"visible", nullptr}},
       "invalid args `visible` for command `set_hud_visible`: invalid type: null, expected a boolean"},
      {Json{{"visible", Json::array()}},
       "invalid args `visible` for command `set_hud_visible`: invalid type: sequence, expected a boolean"},
      // Texts are quoted the way the keybinds reader quotes them.
      {Json{{"visible", "a\x01\"b"}},
       "invalid args `visible` for command `set_hud_visible`: invalid type: string \"a\\u{1}\\\"b\", expected a "
       "boolean"},
      {Json{{"visible", false}, {"ignored", "x"}}, nullptr},
  };
  // The rows share one app, so a rejected call that still ran would leave its mark. The one
  // accepted row asks for false, which the HUD already is, and so the checks after the loop hold
  // for all rows together.
  for (const auto& c : cases) {
    std::shared_ptr<RecordingResponder> r;
    ASSERT_TRUE(call("set_hud_visible", c.args, r));
    // No tasks are drained first: this command runs at once, so its single answer must be there
    // when the call returns.
    ASSERT_EQ(r->answers, 1) << c.args.dump();
    if (c.error) {
      EXPECT_EQ(r->ok, false) << c.args.dump();
      EXPECT_EQ(r->value, Json(c.error)) << c.args.dump();
    } else {
      EXPECT_EQ(r->ok, true) << c.args.dump();
      EXPECT_TRUE(r->value.is_null());
    }
  }
  // None of the rejected calls changed the HUD.
  EXPECT_FALSE(app_state(*app_).hud_record.lock()->visible);
  EXPECT_TRUE(app_->events_named("hud-state").empty());
}

TEST_F(DispatcherTest, TextArgumentsAreCheckedAsText) {
  // Built by hand with a null last field, since these checks decode arguments without running a
  // command.
  const CommandEntry entry{"friends_search", false, {{"q", ArgKind::Text}}, nullptr};
  EXPECT_EQ(decode_command_args(entry, Json{{"q", 5}}).error(),
            "invalid args `q` for command `friends_search`: invalid type: integer `5`, expected a string");
  // The rejected value is quoted in the error for numbers and booleans, while an object is named
  // just by its type, "map".
  EXPECT_EQ(decode_command_args(entry, Json{{"q", true}}).error(),
            "invalid args `q` for command `friends_search`: invalid type: boolean `true`, expected a string");
  EXPECT_EQ(decode_command_args(entry, Json{{"q", Json::object()}}).error(),
            "invalid args `q` for command `friends_search`: invalid type: map, expected a string");
  auto decoded = decode_command_args(entry, Json{{"q", "rex"}});
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->text("q"), "rex");
  // The first failing argument, in table order, is the one reported.
  const CommandEntry two{"friends_respond", false, {{"requestId", ArgKind::Text}, {"accept", ArgKind::Boolean}}, nullptr};
  // Both arguments are at fault here: requestId is missing and accept is a text. The error names
  // requestId because it stands first in the entry, although accept is the one that was passed.
  EXPECT_EQ(decode_command_args(two, Json{{"accept", "yes"}}).error(),
            "command friends_respond missing required key requestId");
  // With requestId in place the check moves on to the second argument.
  EXPECT_EQ(decode_command_args(two, Json{{"requestId", "r1"}}).error(),
            "command friends_respond missing required key accept");
}

TEST_F(DispatcherTest, TableHoldsTheProgramsCommandsWithTheirArgumentsAndThreads) {
  // One row of the expected table: the name, whether the command runs at once rather than in a
  // task, and its arguments in order.
  struct Expected {
    const char* name;
    bool at_once;
    std::vector<std::pair<std::string, ArgKind>> args;
  };
  const Expected expected[] = {
      {"logout", true, {}},
      {"hud_state", true, {}},
      {"toggle_hud", true, {}},
      {"auth_status", true, {}},
      {"start_login", true, {}},
      {"get_keybinds", true, {}},
      {"set_keybinds", true, {{"keybinds", ArgKind::Keybinds}}},
      {"hud_heartbeat", true, {}},
      {"set_hud_visible", true, {{"visible", ArgKind::Boolean}}},
      {"map_live", false, {}},
      {"voice_token", false, {}},
      {"voice_debug", false, {}},
      {"voice_positions", false, {}},
      {"friends_list", false, {}},
      {"friends_search", false, {{"q", ArgKind::Text}}},
      {"friends_request", false, {{"targetUserId", ArgKind::Text}}},
      {"friends_respond", false, {{"requestId", ArgKind::Text}, {"accept", ArgKind::Boolean}}},
      {"friends_remove", false, {{"friendUserId", ArgKind::Text}}},
      {"teleport_request", false, {{"targetUserId", ArgKind::Text}}},
      {"teleport_respond", false, {{"requestId", ArgKind::Text}, {"accept", ArgKind::Boolean}}},
      {"teleport_withdraw", false, {{"requestId", ArgKind::Text}}},
      {"map_prime_zones", false, {}},
      {"map_annotations", false, {}},
      {"dinosaur_live", false, {}},
      {"check_for_update", false, {}},
      {"ensure_map_assets", false, {}},
      {"cached_map_assets", false, {}},
      {"open_debug_window", false, {}},
  };
  const auto table = command_table();
  // The expected names are all different, so equal sizes plus finding each name below mean that
  // the table has no further entries. A new command therefore needs a row here too.
  ASSERT_EQ(table.size(), std::size(expected));
  for (const auto& e : expected) {
    // Looked up by name, so the order of the commands in the table is free.
    auto it = std::find_if(table.begin(), table.end(), [&](const CommandEntry& c) { return c.name == e.name; });
    ASSERT_NE(it, table.end()) << e.name;
    EXPECT_EQ(it->at_once, e.at_once) << e.name;
    ASSERT_EQ(it->args.size(), e.args.size()) << e.name;
    // The order of the arguments does count, because it decides which error is reported when
    // several are wrong.
    for (std::size_t i = 0; i < e.args.size(); ++i) {
      EXPECT_EQ(it->args[i].key, e.args[i].first) << e.name;
      EXPECT_EQ(it->args[i].kind, e.args[i].second) << e.name;
    }
  }
}

TEST_F(DispatcherTest, TaskCommandsAnswerFromTheirTaskAndNotBefore) {
  // Holds tasks back until drain_tasks, which makes the moment before the answer observable.
  app_->queue_tasks = true;
  std::shared_ptr<RecordingResponder> first, second;
  // Rejected from the task: the argument is checked when the task runs.
  ASSERT_TRUE(call("friends_respond", Json{{"requestId", "r1"}}, first));
  // Accepted by the dispatcher although `q` is a number: the name is known, and the type is looked
  // at later.
  ASSERT_TRUE(call("friends_search", Json{{"q", 3}}, second));
  EXPECT_EQ(first->answers, 0);
  EXPECT_EQ(second->answers, 0);
  // Runs both held tasks on this thread and returns how many there were, so the answers can be
  // read right after.
  EXPECT_EQ(app_->drain_tasks(), 2u);
  EXPECT_EQ(first->value, Json("command friends_respond missing required key accept"));
  EXPECT_EQ(second->value,
            Json("invalid args `q` for command `friends_search`: invalid type: integer `3`, expected a string"));
}

TEST_F(DispatcherTest, CommandsWithoutArgumentsIgnoreWhatTheyAreGiven) {
  std::shared_ptr<RecordingResponder> r;
  ASSERT_TRUE(call("hud_heartbeat", Json{{"anything", 1}}, r));
  EXPECT_EQ(r->ok, true);
  EXPECT_TRUE(r->value.is_null());
  // set_hud_visible would reject this text as not a boolean, but toggle_hud declares no arguments
  // and never looks at it.
  ASSERT_TRUE(call("toggle_hud", Json{{"visible", "no"}}, r));
  EXPECT_EQ(r->ok, true);
}

}  // namespace
}  // namespace tarn::shell
