#include "tarn/shell/dispatcher.hpp"

#include <algorithm>
#include <vector>

#include "tarn/shell/hud.hpp"
#include "tarn/shell/wiring.hpp"

namespace tarn::shell {

namespace {

// The decoder's wording for a value of the wrong type.
std::string unexpected_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case Json::value_t::string: return "string " + json_to_string(value);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unexpected value";
  }
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view message) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(message);
}

Json null_answer() { return Json(); }

// An operation that answers nothing.
template <class F>
CommandOperation answers_null(F f) {
  return [f](platform::App& app, const CommandArgs& args) -> Result<Json> {
    f(app, args);
    return null_answer();
  };
}

// An operation that answers a value and never fails.
template <class F>
CommandOperation answers_value(F f) {
  return [f](platform::App& app, const CommandArgs& args) -> Result<Json> { return f(app, args); };
}

// An operation that answers null or fails with a text.
template <class F>
CommandOperation answers_status(F f) {
  return [f](platform::App& app, const CommandArgs& args) -> Result<Json> {
    if (auto status = f(app, args); !status) return fail(status.error());
    return null_answer();
  };
}

const std::vector<CommandEntry>& entries() {
  using A = const CommandArgs&;
  using P = platform::App&;
  static const std::vector<CommandEntry> table = [] {
    std::vector<CommandEntry> t = {
        {"hud_state", true, {}, answers_value([](P app, A) { return hud_state(app); })},
        {"toggle_hud", true, {}, answers_null([](P app, A) { toggle_hud(app); })},
        {"set_hud_visible", true, {{"visible", ArgKind::Boolean}},
         answers_null([](P app, A a) { set_hud_visible(app, a.boolean("visible")); })},
    };
    for (auto& entry : wired_commands()) t.push_back(std::move(entry));
    return t;
  }();
  return table;
}

}  // namespace

std::span<const CommandEntry> command_table() { return entries(); }

Result<CommandArgs> decode_command_args(const CommandEntry& entry, const Json& args) {
  CommandArgs out;
  for (const auto& spec : entry.args) {
    const std::string key(spec.key);
    auto it = args.is_object() ? args.find(key) : args.end();
    if (it == args.end())
      return fail("command " + std::string(entry.name) + " missing required key " + key);
    const Json& value = *it;
    switch (spec.kind) {
      case ArgKind::Text:
        if (!value.is_string())
          return fail(invalid_args(key, entry.name, "invalid type: " + unexpected_value(value) + ", expected a string"));
        out.texts.emplace(key, value.get<std::string>());
        break;
      case ArgKind::Boolean:
        if (!value.is_boolean())
          return fail(invalid_args(key, entry.name, "invalid type: " + unexpected_value(value) + ", expected a boolean"));
        out.booleans.emplace(key, value.get<bool>());
        break;
      case ArgKind::Keybinds: {
        auto keybinds = decode_keybinds_arg(value);
        if (!keybinds) return fail(invalid_args(key, entry.name, keybinds.error()));
        out.keybinds = std::move(*keybinds);
        break;
      }
    }
  }
  return out;
}

namespace {

void run_command(const CommandEntry& entry, platform::CommandCall& call) {
  auto args = decode_command_args(entry, call.args);
  if (!args) {
    call.responder->reject(args.error());
    return;
  }
  auto answer = entry.run(*call.app, *args);
  if (answer) call.responder->resolve(std::move(*answer));
  else call.responder->reject(answer.error());
}

}  // namespace

bool dispatch_command(platform::CommandCall& call) {
  const auto& table = entries();
  auto it = std::find_if(table.begin(), table.end(), [&](const CommandEntry& e) { return e.name == call.name; });
  if (it == table.end()) return false;
  if (it->at_once) {
    run_command(*it, call);
  } else {
    const CommandEntry* entry = &*it;
    auto app = call.app;
    app->spawn_task([entry, call = std::move(call)]() mutable { run_command(*entry, call); });
  }
  return true;
}

}  // namespace tarn::shell
