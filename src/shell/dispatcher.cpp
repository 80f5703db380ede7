/*
 * Finds page commands by name, decodes their arguments, runs them and answers through the call's
 * responder. Commands marked at once run inside the dispatching call; the others go to task
 * workers through one lane per command, which limits the calls running together, queues some more
 * and rejects the rest. A worker that finishes a call goes on with the next one waiting in its
 * lane. Lanes are keyed by the address of the table entry, so the table must not change once it is
 * built.
 */
#include "tarn/shell/dispatcher.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "tarn/account/commands.hpp"
#include "tarn/minimap/sync.hpp"
#include "tarn/shell/debug_window.hpp"
#include "tarn/shell/hud.hpp"
#include "tarn/shell/settings.hpp"
#include "tarn/shell/watchdog.hpp"

namespace tarn::shell {

namespace {

// For text "x" sent as `visible`: "invalid args `visible` for command `set_hud_visible`: invalid
// type: string "x", expected a boolean".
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

// An operation that answers a value, or an error text when it can fail.
template <class F>
CommandOperation answers_value(F f) {
  // The declared return type lets `f` return plain Json or a Result; a plain value is wrapped as
  // success.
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

// An entry holds the name, whether it is answered at once, the arguments to decode and the
// operation. Only listed arguments are decoded, so the keys an operation reads must be in its own
// list with the matching kind; `*a.keybinds` relies on that.
const std::vector<CommandEntry>& entries() {
  using A = const CommandArgs&;
  using P = platform::App&;
  using K = ArgKind;
  namespace acc = account;
  // Never destroyed: the main thread and the task workers may still look commands up while exit()
  // destroys the statics (a library may call it on any thread, with calls in flight).
  static const auto* table = new std::vector<CommandEntry>{
      // Answered at once, on the main thread.
      {"logout", true, {}, answers_null([](P app, A) { acc::logout(app); })},
      {"hud_state", true, {}, answers_value([](P app, A) { return hud_state(app); })},
      {"toggle_hud", true, {}, answers_null([](P app, A) { toggle_hud(app); })},
      {"auth_status", true, {}, answers_value([](P, A) { return acc::auth_status(); })},
      {"start_login", true, {}, answers_status([](P app, A) { return acc::start_login(app); })},
      {"get_keybinds", true, {}, answers_value([](P app, A) { return get_keybinds(app); })},
      {"set_keybinds", true, {{"keybinds", K::Keybinds}},
       answers_status([](P app, A a) { return set_keybinds(app, *a.keybinds); })},
      {"hud_heartbeat", true, {}, answers_null([](P, A) { hud_heartbeat(); })},
      {"set_hud_visible", true, {{"visible", K::Boolean}},
       answers_null([](P app, A a) { set_hud_visible(app, a.boolean("visible")); })},
      // Tasks.
      {"map_live", false, {}, answers_value([](P app, A) { return acc::map_live(app); })},
      {"voice_token", false, {}, answers_value([](P app, A) { return acc::voice_token(app); })},
      {"voice_debug", false, {}, answers_value([](P app, A) { return acc::voice_debug(app); })},
      {"voice_positions", false, {}, answers_value([](P app, A) { return acc::voice_positions(app); })},
      {"friends_list", false, {}, answers_value([](P app, A) { return acc::friends_list(app); })},
      {"friends_search", false, {{"q", K::Text}},
       answers_value([](P app, A a) { return acc::friends_search(app, a.text("q")); })},
      {"friends_request", false, {{"targetUserId", K::Text}},
       answers_value([](P app, A a) { return acc::friends_request(app, a.text("targetUserId")); })},
      {"friends_respond", false, {{"requestId", K::Text}, {"accept", K::Boolean}},
       answers_value([](P app, A a) { return acc::friends_respond(app, a.text("requestId"), a.boolean("accept")); })},
      {"friends_remove", false, {{"friendUserId", K::Text}},
       answers_value([](P app, A a) { return acc::friends_remove(app, a.text("friendUserId")); })},
      {"teleport_request", false, {{"targetUserId", K::Text}},
       answers_value([](P app, A a) { return acc::teleport_request(app, a.text("targetUserId")); })},
      {"teleport_respond", false, {{"requestId", K::Text}, {"accept", K::Boolean}},
       answers_value([](P app, A a) { return acc::teleport_respond(app, a.text("requestId"), a.boolean("accept")); })},
      {"teleport_withdraw", false, {{"requestId", K::Text}},
       answers_value([](P app, A a) { return acc::teleport_withdraw(app, a.text("requestId")); })},
      {"map_prime_zones", false, {}, answers_value([](P app, A) { return acc::map_prime_zones(app); })},
      {"map_annotations", false, {}, answers_value([](P app, A) { return acc::map_annotations(app); })},
      {"dinosaur_live", false, {}, answers_value([](P app, A) { return acc::dinosaur_live(app); })},
      {"check_for_update", false, {}, answers_value([](P app, A) { return acc::check_for_update(app); })},
      {"ensure_map_assets", false, {}, answers_value([](P app, A) { return minimap::ensure_map_assets(app); })},
      {"cached_map_assets", false, {}, answers_value([](P app, A) { return minimap::cached_map_assets(app); })},
      {"open_debug_window", false, {}, answers_status([](P app, A) { return open_debug_window(app); })},
  };
  return *table;
}

}  // namespace

// The span stays valid for the life of the process, since the table is never freed.
std::span<const CommandEntry> command_table() { return entries(); }

// Checks arguments in the order of the entry's list and stops at the first error. Members that are
// not listed are ignored, and a command without arguments accepts any payload.
Result<CommandArgs> decode_command_args(const CommandEntry& entry, const Json& args) {
  CommandArgs out;
  for (const auto& spec : entry.args) {
    const std::string key(spec.key);
    // A payload that is not an object is treated like one without the key: null sent to
    // `set_hud_visible` gives "command set_hud_visible missing required key visible".
    auto it = args.is_object() ? args.find(key) : args.end();
    if (it == args.end())
      return fail("command " + std::string(entry.name) + " missing required key " + key);
    const Json& value = *it;
    switch (spec.kind) {
      case ArgKind::Text:
        if (!value.is_string())
          return fail(invalid_args(key, entry.name, invalid_type_text(value, "a string")));
        out.texts.emplace(key, value.get<std::string>());
        break;
      case ArgKind::Boolean:
        if (!value.is_boolean())
          return fail(invalid_args(key, entry.name, invalid_type_text(value, "a boolean")));
        out.booleans.emplace(key, value.get<bool>());
        break;
      case ArgKind::Keybinds: {
        // Takes the object form as well as the array form; the reader's error text is wrapped with
        // the key and command.
        auto keybinds = keybinds_from_json(value);
        if (!keybinds) return fail(invalid_args(key, entry.name, keybinds.error()));
        out.keybinds = std::move(*keybinds);
        break;
      }
    }
  }
  return out;
}

namespace {

// Answers on the thread that calls it: the main thread for at-once commands, a worker for tasks.
// Bad arguments are rejected before the operation starts.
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

// The calls of one task command that run or wait to run.
struct CommandLane {
  // Counts occupied workers. Calls wait only while this is at kCommandCallsAtOnce, because a
  // worker gives up its place only when the queue is empty.
  std::size_t running = 0;
  std::deque<platform::CommandCall> waiting;
};

// One mutex covers all lanes. It is held for the bookkeeping and not while a command runs, so a
// slow command does not hold up the others.
struct CommandLanes {
  std::mutex mutex;
  std::map<const CommandEntry*, CommandLane> lanes;
};

CommandLanes& command_lanes() {
  static auto* lanes = new CommandLanes();  // workers may still use it while the process ends
  return *lanes;
}

// Runs `call`, then the calls that queued up behind it, on the same worker.
void run_in_lane(const CommandEntry& entry, platform::CommandCall call) {
  auto& lanes = command_lanes();
  for (;;) {
    run_command(entry, call);
    // Released at the end of each pass, before the next call runs.
    std::lock_guard lock(lanes.mutex);
    CommandLane& lane = lanes.lanes[&entry];
    // The empty check and the decrement share one lock. Were they apart, a call could queue up in
    // between and be left with no worker to run it.
    if (lane.waiting.empty()) {
      --lane.running;
      return;
    }
    // `running` stays unchanged, as this worker keeps its place for the next call.
    call = std::move(lane.waiting.front());
    lane.waiting.pop_front();
  }
}

// Starts, queues or rejects the call. If the limits were 2 running and 3 waiting, five unfinished
// calls of one command would be accepted and a sixth rejected; other commands have lanes of their
// own.
void start_task(const CommandEntry& entry, platform::CommandCall& call) {
  auto& lanes = command_lanes();
  bool busy = false;
  {
    std::lock_guard lock(lanes.mutex);
    CommandLane& lane = lanes.lanes[&entry];
    if (lane.running < kCommandCallsAtOnce) {
      ++lane.running;
    } else if (lane.waiting.size() < kCommandCallsWaiting) {
      // No task is spawned here: a worker already in this lane picks the call up in run_in_lane.
      lane.waiting.push_back(std::move(call));
      return;
    } else {
      busy = true;
    }
  }
  // Rejected outside the lock, so the responder's code does not run with the lanes locked.
  if (busy) {
    call.responder->reject("command `" + std::string(entry.name) +
                           "` is busy: too many earlier calls are still waiting for an answer");
    return;
  }
  // Copied out first, because `call` is moved into the closure in the next statement.
  auto app = call.app;
  // Capturing `entry` by reference is sound because the table outlives the workers. `mutable` lets
  // the closure move its call onward.
  app->spawn_task([&entry, call = std::move(call)]() mutable { run_in_lane(entry, std::move(call)); });
}

}  // namespace

// One worker for each call the lanes can let run together, so full lanes leave no other command
// without a worker. Queued calls need none of their own. The table has 19 task commands: with 2
// calls at once that would make 19 * 2 + 2 = 40.
std::size_t task_workers_needed() {
  constexpr std::size_t kStartupTasks = 2;  // the map refresh and a popup restored at start
  const auto& table = entries();
  const auto tasks = static_cast<std::size_t>(
      std::count_if(table.begin(), table.end(), [](const CommandEntry& e) { return !e.at_once; }));
  return tasks * kCommandCallsAtOnce + kStartupTasks;
}

// False means the name is unknown and the call was left unanswered for the caller to deal with.
// True means it was taken on, even if it was then rejected; `call` may have been moved from by
// then.
bool dispatch_command(platform::CommandCall& call) {
  const auto& table = entries();
  auto it = std::find_if(table.begin(), table.end(), [&](const CommandEntry& e) { return e.name == call.name; });
  if (it == table.end()) return false;
  // Runs to its end before dispatch_command returns, so a slow operation marked at once would hold
  // up the main thread.
  if (it->at_once) run_command(*it, call);
  else start_task(*it, call);
  return true;
}

}  // namespace tarn::shell
