#include "tarn/shell/dispatcher.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "tarn/platform/memory_app.hpp"
#include "tarn/shell/app_state.hpp"

namespace tarn::shell {
namespace {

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
    responder = std::make_shared<RecordingResponder>();
    platform::CommandCall c{std::move(name), std::move(args), "hud", app_, responder};
    return dispatch_command(c);
  }

  std::shared_ptr<platform::MemoryApp> app_ = platform::MemoryApp::create();
};

TEST_F(DispatcherTest, MatchesOnlyExactWholeNames) {
  for (const char* name : {"Hud_state", "HUD_STATE", "hud_state ", " hud_state", "hud_stat", "hud_state_x", "",
                           "hud-state", "plugin:event|emit"}) {
    std::shared_ptr<RecordingResponder> r;
    EXPECT_FALSE(call(name, Json::object(), r)) << '"' << name << '"';
    EXPECT_EQ(r->answers, 0) << "the bridge answers an unknown name, not the dispatcher";
  }
  std::shared_ptr<RecordingResponder> r;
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
      {Json{{"visible", false}, {"ignored", "x"}}, nullptr},
  };
  for (const auto& c : cases) {
    std::shared_ptr<RecordingResponder> r;
    ASSERT_TRUE(call("set_hud_visible", c.args, r));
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
  const CommandEntry entry{"friends_search", false, {{"q", ArgKind::Text}}, nullptr};
  EXPECT_EQ(decode_command_args(entry, Json{{"q", 5}}).error(),
            "invalid args `q` for command `friends_search`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(decode_command_args(entry, Json{{"q", true}}).error(),
            "invalid args `q` for command `friends_search`: invalid type: boolean `true`, expected a string");
  EXPECT_EQ(decode_command_args(entry, Json{{"q", Json::object()}}).error(),
            "invalid args `q` for command `friends_search`: invalid type: map, expected a string");
  auto decoded = decode_command_args(entry, Json{{"q", "rex"}});
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->text("q"), "rex");
  // The first failing argument, in table order, is the one reported.
  const CommandEntry two{"friends_respond", false, {{"requestId", ArgKind::Text}, {"accept", ArgKind::Boolean}}, nullptr};
  EXPECT_EQ(decode_command_args(two, Json{{"accept", "yes"}}).error(),
            "command friends_respond missing required key requestId");
  EXPECT_EQ(decode_command_args(two, Json{{"requestId", "r1"}}).error(),
            "command friends_respond missing required key accept");
}

}  // namespace
}  // namespace tarn::shell
