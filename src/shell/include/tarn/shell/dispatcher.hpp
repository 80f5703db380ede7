// The command dispatcher: the program's 27 commands by exact name, their arguments decoded from
// the call's JSON object, nine answered at once and eighteen run as tasks.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tarn/platform/commands.hpp"
#include "tarn/shell/keybinds.hpp"

namespace tarn::shell {

enum class ArgKind { Text, Boolean, Keybinds };

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

// The decoded arguments of one call; only the keys the command names, each already checked.
struct CommandArgs {
  std::map<std::string, std::string, std::less<>> texts;
  std::map<std::string, bool, std::less<>> booleans;
  std::optional<Keybinds> keybinds;

  const std::string& text(std::string_view key) const { return texts.find(key)->second; }
  bool boolean(std::string_view key) const { return booleans.find(key)->second; }
};

// A command's operation: a value (null for none) or an error text.
using CommandOperation = std::function<Result<Json>(platform::App&, const CommandArgs&)>;

struct CommandEntry {
  std::string_view name;
  bool at_once;  // runs on the main thread inside the dispatcher; otherwise a task
  std::vector<ArgSpec> args;
  CommandOperation run;
};

// The table of commands.
std::span<const CommandEntry> command_table();

// Decodes `args` for `entry`: the first missing or ill-typed argument is the call's error text.
Result<CommandArgs> decode_command_args(const CommandEntry& entry, const Json& args);

// The handler of every command call; false for a name that is not one of the table's.
//
// A task command runs at most `kCommandCallsAtOnce` calls at once; further calls wait in that
// command's own line without holding a worker (at most `kCommandCallsWaiting` of them) and are
// refused beyond that. A slow service thus holds only the workers of the commands that wait for
// it, and a task pool of `task_workers_needed()` always has a worker for every other command.
bool dispatch_command(platform::CommandCall& call);

inline constexpr std::size_t kCommandCallsAtOnce = 2;
inline constexpr std::size_t kCommandCallsWaiting = 8;

// The most tasks the program runs at once: every task command at its bound, and the start-up
// tasks (the map refresh and the popups to restore) beside them.
std::size_t task_workers_needed();

}  // namespace tarn::shell
