/*
 * Carries a page call from its name to its single reply. dispatch_command() finds the spec and
 * queues run_handler() on the workers. That step takes the App, decodes the arguments and either
 * runs the body there or moves everything the body needs into a job on the blocking pool. Expected
 * failures travel as error texts in std::expected, while an exception from a body is caught in
 * run_body(), so each path ends in a CommandReply. Queued tasks refer to entries of table_ instead
 * of copying them, which works because the table is const and outlives both pools.
 */
#include "commands/command_layer.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

namespace brackwen {
namespace {

using Outcome = CommandReply::Outcome;

std::string_view kind_expectation(ArgumentKind kind) {
  switch (kind) {
    case ArgumentKind::kText:
      return "a string";
    case ArgumentKind::kOptionalText:
      return "a string or null";
    case ArgumentKind::kFlag:
      return "true or false";
    case ArgumentKind::kSchedule:
      return "a schedule";
  }
  // Reached only by a value outside the enumeration. A new kind needs its own case here and in
  // decode_argument().
  return "";
}

// Decodes one argument; the error is the argument error's text.
std::expected<CommandArguments::Value, std::string> decode_argument(std::string_view command,
                                                                    const ArgumentSpec& spec,
                                                                    const Json& arguments) {
  const Json* member = nullptr;
  if (arguments.is_object()) {
    auto found = arguments.find(spec.name);
    if (found != arguments.end()) member = &*found;
  }
  // This test has to come before the check for a missing member, because only optional text
  // accepts absence. Arguments that are not a JSON object also leave member null, so they count as
  // leaving out every argument.
  if (spec.kind == ArgumentKind::kOptionalText && (member == nullptr || member->is_null())) {
    return std::optional<std::string>();
  }
  if (member == nullptr) {
    return std::unexpected(
        fmt::format("command {}: the argument {} is missing", command, spec.name));
  }
  // For the flag "on" of watch_set the text reads "command watch_set: the argument on must be true
  // or false". Only a schedule adds a detail in parentheses.
  auto ill_typed = [&](std::string_view detail = {}) {
    return std::unexpected(fmt::format("command {}: the argument {} must be {}{}", command,
                                       spec.name, kind_expectation(spec.kind), detail));
  };
  switch (spec.kind) {
    case ArgumentKind::kText:
      if (!member->is_string()) return ill_typed();
      return member->get<std::string>();
    case ArgumentKind::kOptionalText:
      if (!member->is_string()) return ill_typed();
      // The optional is spelled out to pick that alternative of the variant. A bare std::string
      // would be stored as the text alternative, and optional_text() would then throw.
      return std::optional<std::string>(member->get<std::string>());
    case ArgumentKind::kFlag:
      if (!member->is_boolean()) return ill_typed();
      return member->get<bool>();
    case ArgumentKind::kSchedule: {
      // The JSON shape is tested first, so a number or string gets the plain text, and only a
      // fault inside an object or array adds the deserializer's reason.
      if (!member->is_object() && !member->is_array()) return ill_typed();
      Result<Schedule> schedule = deserialize_schedule(*member);
      if (!schedule) return ill_typed(fmt::format(" ({})", schedule.error().full_text()));
      return *std::move(schedule);
    }
  }
  return ill_typed();
}

std::expected<CommandArguments, std::string> decode_arguments(const CommandSpec& spec,
                                                              const Json& arguments) {
  std::vector<CommandArguments::Named> values;
  values.reserve(spec.arguments.size());
  for (const ArgumentSpec& argument : spec.arguments) {
    auto value = decode_argument(spec.name, argument, arguments);
    if (!value) return std::unexpected(std::move(value).error());
    // The name is stored as a view, not copied, so the characters behind the spec's names must
    // outlive the decoded arguments.
    values.emplace_back(argument.name, *std::move(value));
  }
  return CommandArguments(std::move(values));
}

CommandReply reply_from(CommandResult result) {
  if (result) return {Outcome::kValue, to_compact_json(*result)};
  return {Outcome::kCommandError, std::move(result).error()};
}

// Runs the body; an exception that escapes it becomes a task failure instead of ending the
// program, so one faulty body cannot take the window down.
CommandReply run_body(const CommandSpec& spec, const CommandContext& context,
                      const CommandArguments& arguments) {
  // Argument getters throw in here when a binding asks for an undeclared name or the wrong kind.
  // Writing the result as JSON is inside the try too, so a failure there also becomes kTaskFailed.
  try {
    return reply_from(spec.body(context, arguments));
  } catch (const std::exception& exception) {
    return {Outcome::kTaskFailed,
            fmt::format("the task of command {} failed: {}", spec.name, exception.what())};
  } catch (...) {
    return {Outcome::kTaskFailed, fmt::format("the task of command {} failed", spec.name)};
  }
}

// hardware_concurrency() may return 0 when the count is unknown; the maximum then gives 4. With 2
// processors it gives 4 as well, with 16 it gives 16.
size_t default_workers() { return std::max<size_t>(4, std::thread::hardware_concurrency()); }

}  // namespace

const CommandArguments::Value& CommandArguments::at(std::string_view name) const {
  for (const auto& [declared, value] : values_) {
    if (declared == name) return value;
  }
  throw std::out_of_range(fmt::format("no argument {} is declared", name));
}

const std::string& CommandArguments::text(std::string_view name) const {
  // std::get throws std::bad_variant_access if the argument was declared with another kind; the
  // other getters behave alike.
  return std::get<std::string>(at(name));
}

const std::optional<std::string>& CommandArguments::optional_text(std::string_view name) const {
  return std::get<std::optional<std::string>>(at(name));
}

bool CommandArguments::flag(std::string_view name) const { return std::get<bool>(at(name)); }

const Schedule& CommandArguments::schedule(std::string_view name) const {
  return std::get<Schedule>(at(name));
}

std::string command_not_found_text(std::string_view name) {
  return fmt::format("command {} not found", name);
}

CommandLayer::CommandLayer(ShellServices& shell, std::vector<CommandSpec> table,
                           CommandLayerOptions options)
    : shell_(shell),
      table_(std::move(table)),
      blocking_(options.blocking_workers),
      workers_(options.workers == 0 ? default_workers() : options.workers) {}

// Members are destroyed in reverse order of declaration, so workers_ goes before blocking_. A
// handler still running on a worker can therefore still hand its body to the blocking pool.
CommandLayer::~CommandLayer() = default;

void CommandLayer::manage(std::shared_ptr<App> app) {
  std::lock_guard lock(app_mutex_);
  app_ = std::move(app);
}

std::shared_ptr<App> CommandLayer::managed_app() const {
  std::lock_guard lock(app_mutex_);
  // Returns a copy made under the lock, so the caller's App stays alive even if manage() replaces
  // it a moment later.
  return app_;
}

bool CommandLayer::dispatch_command(CommandCall call) {
  // Compares whole names in table order, so the first of two entries with the same name would win.
  auto spec = std::find_if(table_.begin(), table_.end(),
                           [&](const CommandSpec& entry) { return entry.name == call.name; });
  if (spec == table_.end()) return false;
  // The capture binds a reference to the table entry, not to the local iterator, which is gone
  // when the task runs. The lambda is mutable so that run_handler() can move the reply out of the
  // call.
  workers_.submit(
      [this, &spec = *spec, call = std::move(call)]() mutable { run_handler(spec, call); });
  return true;
}

void CommandLayer::run_handler(const CommandSpec& spec, CommandCall& call) {
  std::shared_ptr<App> app = managed_app();
  if (app == nullptr) {
    call.reply(
        {Outcome::kStateMissing,
         fmt::format("command {} cannot run: the application state is not registered", spec.name)});
    return;
  }
  auto arguments = decode_arguments(spec, call.arguments);
  if (!arguments) {
    call.reply({Outcome::kArgumentError, std::move(arguments).error()});
    return;
  }
  if (spec.pool == CommandPool::kWorkers) {
    call.reply(run_body(spec, CommandContext{app, shell_}, *arguments));
    return;
  }
  // The blocking job keeps its own reference to App and replies itself, so this worker is free
  // again at once.
  blocking_.submit([this, &spec, app = std::move(app), arguments = *std::move(arguments),
                    reply = std::move(call.reply)] {
    reply(run_body(spec, CommandContext{app, shell_}, arguments));
  });
}

}  // namespace brackwen
