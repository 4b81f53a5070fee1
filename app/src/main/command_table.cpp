/*
 * Builds the list that ties each command name to its arguments, its pool and the body that answers
 * it. A body returns either a JSON value or an error text, so a job's Result is converted on the
 * way out, and the entry chooses how much of the error is shown. Two entries, pick_folder and
 * eicar_folder, do their work through the shell and the job functions; the others share one body
 * that answers with a fixed error. The table is built anew on each call and keeps no state between
 * calls.
 */
#include "main/command_table.h"

#include <utility>

#include "base/utf8.h"
#include "jobs/app.h"
#include "jobs/test_files.h"

namespace brackwen {
namespace {

using Kind = ArgumentKind;

// The two error text forms a command shows.
std::string message_only(const Error& error) { return error.message(); }
std::string message_and_causes(const Error& error) { return error.full_text(); }

// Takes the result by value so that the JSON can be moved out of it. On failure `form` picks the
// text, which leaves each entry to decide whether the causes are shown.
CommandResult value_or(Result<Json> result, std::string (*form)(const Error&)) {
  if (result) return *std::move(result);
  return std::unexpected(form(result.error()));
}

CommandResult null_or(Status result, std::string (*form)(const Error&)) {
  if (result) return Json(nullptr);
  return std::unexpected(form(result.error()));
}

// The body of pick_folder: the chosen folder's display text, or null when the user cancelled.
CommandResult pick_folder_body(const CommandContext& context, const CommandArguments&) {
  Result<std::optional<std::filesystem::path>> chosen = context.shell.pick_folder();
  if (!chosen) return std::unexpected(chosen.error().full_text());
  // A cancelled dialog is the empty optional inside a successful result, so it answers null and
  // not an error. The failure check has to come first, because the optional exists only when the
  // result succeeded.
  if (!chosen->has_value()) return Json(nullptr);
  return Json(display(**chosen));
}

// A command whose body is not part of this build yet answers with this error.
CommandSpec not_available_yet(std::string_view name, std::vector<ArgumentSpec> arguments,
                              CommandPool pool = CommandPool::kWorkers) {
  // The lambda captures `name` as a view, not a copy of its characters, so the text must outlive
  // the table; the string literals passed below do.
  return {name, std::move(arguments), pool,
          [name](const CommandContext&, const CommandArguments&) -> CommandResult {
            return std::unexpected(std::string(name) + " is not available yet");
          }};
}

}  // namespace

std::vector<CommandSpec> app_command_table() {
  std::vector<CommandSpec> table;
  table.push_back(not_available_yet("overview", {}));
  table.push_back({"pick_folder", {}, CommandPool::kWorkers, pick_folder_body});
  table.push_back(not_available_yet(
      "scan_start",
      {{"kind", Kind::kText}, {"folder", Kind::kOptionalText}, {"quarantine", Kind::kFlag},
       {"official", Kind::kFlag}}));
  table.push_back(not_available_yet("scan_status", {}));
  table.push_back(not_available_yet("scan_cancel", {}));
  table.push_back(not_available_yet("watch_set", {{"on", Kind::kFlag}, {"quarantine", Kind::kFlag}}));
  table.push_back(not_available_yet("watch_add_folder", {{"folder", Kind::kText}}));
  table.push_back(not_available_yet("watch_remove_folder", {{"folder", Kind::kText}}));
  table.push_back(not_available_yet("watch_status", {}));
  table.push_back(not_available_yet("vault_list", {}));
  table.push_back(not_available_yet("vault_restore", {{"id", Kind::kText}}));
  table.push_back(not_available_yet("scan_plan",
                                    {{"kind", Kind::kText}, {"folder", Kind::kOptionalText}}));
  table.push_back(not_available_yet("vault_delete", {{"id", Kind::kText}}));
  table.push_back(not_available_yet("quarantine_file", {{"path", Kind::kText}}));
  table.push_back(not_available_yet("update_start", {}));
  table.push_back(not_available_yet("update_status", {}));
  // The one entry given kBlocking; the others get kWorkers, by default or by name.
  table.push_back(not_available_yet("models", {}, CommandPool::kBlocking));
  table.push_back({"eicar_folder", {}, CommandPool::kWorkers,
                   [](const CommandContext&, const CommandArguments&) {
                     return value_or(write_test_files(), message_only);
                   }});
  table.push_back(not_available_yet("ai_start", {}));
  table.push_back(not_available_yet("ai_stop", {}));
  table.push_back(not_available_yet("ai_get_model", {{"model", Kind::kText}, {"copy", Kind::kFlag}}));
  table.push_back(not_available_yet("ai_explain", {{"path", Kind::kText}}));
  table.push_back(not_available_yet("ai_status", {}));
  table.push_back(not_available_yet("schedule_status", {}));
  table.push_back(not_available_yet("schedule_set", {{"schedule", Kind::kSchedule}}));
  return table;
}

}  // namespace brackwen
