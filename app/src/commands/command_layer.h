// The command layer: the named commands that the page calls, between the shell's bridge and
// the command bodies.
//
// A call is a command name and a JSON object of named arguments. dispatch_command() starts the
// command's handler as a task and returns at once; the handler looks up the shared App, decodes
// the arguments in the order the command declares them (the first missing or ill-typed one ends
// the call with an argument error and no body runs), calls the body and replies exactly once.
// Commands run several at a time and reply in the order their bodies finish. `models` runs on a
// pool of its own for blocking work, so a slow model list never holds up the other commands.
//
// The layer keeps no state beyond the managed App; whatever must be exclusive (one scan, one
// update) is decided by the bodies. Thread-safe: every member may be called from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "commands/shell_services.h"
#include "commands/task_pool.h"
#include "schedule/schedule.h"

namespace brackwen {

struct App;

// How a handler decodes one named argument. No coercion: a number where a flag is expected, or
// the string "true", is an argument error.
enum class ArgumentKind {
  kText,          // a JSON string, required
  kOptionalText,  // a JSON string, null or left out (both mean no value)
  kFlag,          // JSON true or false, required
  kSchedule,      // a Schedule as an object by name or an array in field order, required
};

struct ArgumentSpec {
  std::string_view name;  // the member name in the call's argument object
  ArgumentKind kind;
};

// The decoded arguments of one call, by the names the command declares them under.
// REQUIRES: each getter is asked for a declared name whose declared kind it matches (otherwise
// it throws, and the call ends as a failed task).
class CommandArguments {
 public:
  using Value = std::variant<std::string, std::optional<std::string>, bool, Schedule>;
  using Named = std::pair<std::string_view, Value>;

  explicit CommandArguments(std::vector<Named> values) : values_(std::move(values)) {}

  const std::string& text(std::string_view name) const;
  const std::optional<std::string>& optional_text(std::string_view name) const;
  bool flag(std::string_view name) const;
  const Schedule& schedule(std::string_view name) const;

 private:
  const Value& at(std::string_view name) const;

  std::vector<Named> values_;  // in declaration order; a command declares a handful at most
};

// What a body answers: the reply's JSON value, or the error text the page shows (each body's
// binding picks the message-only or the message-and-causes form).
using CommandResult = std::expected<Json, std::string>;

// What a body is given besides its arguments.
struct CommandContext {
  const std::shared_ptr<App>& app;  // the managed App, never null
  ShellServices& shell;
};

// Where a command's handler runs.
enum class CommandPool {
  kWorkers,   // a worker of the task runtime, held for the body's whole run
  kBlocking,  // the pool for blocking work; the handler waits without holding a worker
};

struct CommandSpec {
  std::string_view name;
  std::vector<ArgumentSpec> arguments;  // decoded in this order
  CommandPool pool = CommandPool::kWorkers;
  std::function<CommandResult(const CommandContext&, const CommandArguments&)> body;
};

// The one reply of a call.
struct CommandReply {
  enum class Outcome {
    kValue,          // `text` is the command's JSON value, written compact
    kCommandError,   // `text` is the body's error text
    kArgumentError,  // `text` names the argument and the command; the body did not run
    kStateMissing,   // no App is registered; the body did not run
    kTaskFailed,     // the body ended abnormally; `text` says so
  };
  Outcome outcome;
  std::string text;

  bool operator==(const CommandReply&) const = default;
};

// One call of the page. `reply` is called exactly once, from a worker thread.
struct CommandCall {
  std::string name;
  Json arguments;  // the named arguments; members the command does not name are not looked at
  std::function<void(CommandReply)> reply;
};

// The shell's text for a call whose name is not a command.
std::string command_not_found_text(std::string_view name);

struct CommandLayerOptions {
  size_t workers = 0;           // workers of the task runtime; 0: max(4, logical processors)
  size_t blocking_workers = 8;  // workers of the pool for blocking work
};

class CommandLayer {
 public:
  // Borrows `shell`, which must outlive the layer.
  CommandLayer(ShellServices& shell, std::vector<CommandSpec> table,
               CommandLayerOptions options = {});

  // Lets every started call run to its end and reply, then stops the workers.
  ~CommandLayer();

  CommandLayer(const CommandLayer&) = delete;
  CommandLayer& operator=(const CommandLayer&) = delete;

  // Registers the shared App as the managed state that every later call finds.
  void manage(std::shared_ptr<App> app);

  // The managed App, or null before manage().
  std::shared_ptr<App> managed_app() const;

  // Starts the handler of the command named exactly `call.name` and returns true without
  // waiting for it. Returns false for any other name: the call is dropped unanswered and the
  // shell answers it with command_not_found_text().
  bool dispatch_command(CommandCall call);

 private:
  void run_handler(const CommandSpec& spec, CommandCall& call);

  ShellServices& shell_;
  const std::vector<CommandSpec> table_;
  mutable std::mutex app_mutex_;
  std::shared_ptr<App> app_;  // guarded by app_mutex_
  // Declared last: destroyed first, so running tasks still find the table and the App.
  TaskPool blocking_;
  TaskPool workers_;
};

}  // namespace brackwen
