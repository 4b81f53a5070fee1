/*
 * Joins each command name to its argument list, its pool and a small function that calls the real
 * body. The bindings read the decoded arguments, call into the jobs, vault, schedule or shell
 * code, and pass the outcome through value_or() or null_or() where it can be an error. Argument
 * names appear twice, once in the declaration and once in the getter call. The compiler does not
 * compare them, so a mismatch shows only when the command runs and ends as a failed task.
 */
#include "commands/command_table.h"

#include <utility>

#include "base/utf8.h"
#include "commands/models_listing.h"
#include "commands/overview.h"
#include "commands/schedule_status.h"
#include "commands/test_files.h"
#include "commands/update_commands.h"
#include "commands/vault_commands.h"
#include "jobs/ai_explain.h"
#include "jobs/ai_jobs.h"
#include "jobs/scan_job.h"
#include "jobs/update_job.h"
#include "jobs/watch_folders.h"
#include "jobs/watch_job.h"
#include "state/app.h"

namespace brackwen {
namespace {

using Kind = ArgumentKind;

// The two error text forms a command shows. The vault's bodies form their text themselves, as
// the full text of the error they return.
std::string message_only(const Error& error) { return error.message(); }
std::string message_and_causes(const Error& error) { return error.full_text(); }

// A command whose body cannot fail and answers a value.
CommandSpec value_command(std::string_view name, Json (*body)(App&)) {
  // Captures a plain function pointer, so the spec owns no other state and can be copied freely.
  // The body gets the App by reference and has no error path; only an exception can make such a
  // command fail.
  return {name,
          {},
          CommandPool::kWorkers,
          [body](const CommandContext& context, const CommandArguments&) -> CommandResult {
            return body(*context.app);
          }};
}

CommandResult value_or(Result<Json> result, std::string (*form)(const Error&)) {
  // Moves the JSON out of the result instead of copying it. The form function runs only on failure
  // and decides how much of the error the page sees.
  if (result) return *std::move(result);
  return std::unexpected(form(result.error()));
}

CommandResult null_or(Status result, std::string (*form)(const Error&)) {
  // A Status carries no value on success, so the page receives the JSON text "null" with the
  // outcome kValue. That is how it tells success from kCommandError.
  if (result) return Json(nullptr);
  return std::unexpected(form(result.error()));
}

// The body of pick_folder: the chosen folder's text form, which the scan and the watch read
// back as the very folder picked, or null when the user cancelled.
CommandResult pick_folder_body(const CommandContext& context, const CommandArguments&) {
  Result<std::optional<std::filesystem::path>> chosen = context.shell.pick_folder();
  // Three outcomes are kept apart: an error from the shell, a successful answer without a folder,
  // and a folder. The double dereference below first opens the Result and then the optional, so
  // both checks must precede it.
  if (!chosen) return std::unexpected(chosen.error().full_text());
  if (!chosen->has_value()) return Json(nullptr);
  return Json(path_text(**chosen));
}

}  // namespace

// Names and argument names are string literals, so the views stored in the specs stay valid for
// the whole program. The order of entries does not affect lookup as long as names are unique, but
// the order of arguments within an entry decides which error is reported first.
std::vector<CommandSpec> app_command_table() {
  std::vector<CommandSpec> table;
  table.push_back(value_command("overview", overview_json));
  table.push_back({"pick_folder", {}, CommandPool::kWorkers, pick_folder_body});
  // With an empty argument object the reply complains about "kind", although "quarantine" and
  // "official" are missing as well, because decoding stops at the first error. A missing "folder"
  // is passed on as an empty optional.
  table.push_back({"scan_start",
                   {{"kind", Kind::kText},
                    {"folder", Kind::kOptionalText},
                    {"quarantine", Kind::kFlag},
                    {"official", Kind::kFlag}},
                   CommandPool::kWorkers,
                   [](const CommandContext& context, const CommandArguments& arguments) {
                     // Passes the shared pointer itself rather than *context.app, which lets the
                     // callee take a reference of its own that outlasts this call. The context's
                     // reference ends with the handler.
                     return null_or(
                         request_scan(context.app, arguments.text("kind"),
                                      arguments.optional_text("folder"),
                                      arguments.flag("quarantine"), arguments.flag("official")),
                         message_only);
                   }});
  table.push_back(value_command("scan_status", scan_status_json));
  table.push_back({"scan_cancel",
                   {},
                   CommandPool::kWorkers,
                   [](const CommandContext& context, const CommandArguments&) -> CommandResult {
                     // No result of cancel_scan() is looked at, so the reply is null whenever the
                     // call returns normally.
                     cancel_scan(*context.app);
                     return Json(nullptr);
                   }});
  // Both flags are required, even when "on" is false: leaving out "quarantine" gives an argument
  // error and the watch is not touched.
  table.push_back({"watch_set",
                   {{"on", Kind::kFlag}, {"quarantine", Kind::kFlag}},
                   CommandPool::kWorkers,
                   [](const CommandContext& context, const CommandArguments& arguments) {
                     return value_or(
                         set_watch(context.app, arguments.flag("on"), arguments.flag("quarantine")),
                         message_only);
                   }});
  // Here "folder" is plain text, so null or a missing member is refused, unlike the optional
  // "folder" of scan_start.
  table.push_back({"watch_add_folder",
                   {{"folder", Kind::kText}},
                   CommandPool::kWorkers,
                   [](const CommandContext& context, const CommandArguments& arguments) {
                     return value_or(add_watch_folder(context.app, arguments.text("folder")),
                                     message_only);
                   }});
  table.push_back({"watch_remove_folder",
                   {{"folder", Kind::kText}},
                   CommandPool::kWorkers,
                   [](const CommandContext& context, const CommandArguments& arguments) {
                     return value_or(remove_watch_folder(context.app, arguments.text("folder")),
                                     message_only);
                   }});
  table.push_back(value_command("watch_status", watch_status_json));
  // The vault commands use message_and_causes, so the page also sees why an operation failed
  // underneath its outermost message.
  table.push_back({"vault_list",
                   {},
                   CommandPool::kWorkers,
                   [](const CommandContext& context, const CommandArguments&) {
                     return value_or(vault_list_json(*context.app), message_and_causes);
                   }});
  table.push_back({"vault_restore",
                   {{"id", Kind::kText}},
                   CommandPool::kWorkers,
                   [](const CommandContext& context, const CommandArguments& arguments) {
                     return value_or(restore_from_vault(*context.app, arguments.text("id")),
                                     message_and_causes);
                   }});
  // Declares the same "kind" and "folder" as scan_start but neither flag. If the page sends the
  // flags anyway, they are not looked at, because decoding only visits declared names.
  table.push_back({"scan_plan",
                   {{"kind", Kind::kText}, {"folder", Kind::kOptionalText}},
                   CommandPool::kWorkers,
                   [](const CommandContext& context, const CommandArguments& arguments) {
                     return value_or(scan_plan_json(*context.app, arguments.text("kind"),
                                                    arguments.optional_text("folder")),
                                     message_only);
                   }});
  // The id is checked here only for being a JSON string; whether it names an item is left to
  // delete_from_vault(), whose error becomes the reply.
  table.push_back({"vault_delete",
                   {{"id", Kind::kText}},
                   CommandPool::kWorkers,
                   [](const CommandContext& context, const CommandArguments& arguments) {
                     return value_or(delete_from_vault(*context.app, arguments.text("id")),
                                     message_and_causes);
                   }});
  table.push_back({"quarantine_file",
                   {{"path", Kind::kText}},
                   CommandPool::kWorkers,
                   [](const CommandContext& context, const CommandArguments& arguments) {
                     return value_or(quarantine_report_file(*context.app, arguments.text("path")),
                                     message_and_causes);
                   }});
  // With no declared arguments the decoding loop has nothing to visit, so such a command accepts
  // whatever JSON the call carries.
  table.push_back({"update_start",
                   {},
                   CommandPool::kWorkers,
                   [](const CommandContext& context, const CommandArguments&) {
                     return null_or(request_update(context.app), message_only);
                   }});
  table.push_back(value_command("update_status", collect_update_status));
  // Written out in full because value_command() always chooses kWorkers. With kBlocking,
  // run_handler() decodes on a worker and then passes the body to the other pool, so the worker is
  // not held while the models are listed.
  table.push_back({"models",
                   {},
                   CommandPool::kBlocking,
                   [](const CommandContext& context, const CommandArguments&) -> CommandResult {
                     return list_models(*context.app);
                   }});
  // The binding uses neither the context nor any argument. Even so, run_handler() refuses the call
  // with kStateMissing until an App is registered.
  table.push_back({"eicar_folder",
                   {},
                   CommandPool::kWorkers,
                   [](const CommandContext&, const CommandArguments&) {
                     return value_or(write_test_files(), message_only);
                   }});
  table.push_back({"ai_start",
                   {},
                   CommandPool::kWorkers,
                   [](const CommandContext& context, const CommandArguments&) {
                     return null_or(start_ai_runtime(context.app), message_only);
                   }});
  table.push_back({"ai_stop",
                   {},
                   CommandPool::kWorkers,
                   [](const CommandContext& context, const CommandArguments&) {
                     // Unlike ai_start, this hands over only a reference to the App, which is
                     // guaranteed just for the length of the call, and it shows the causes of an
                     // error too.
                     return null_or(stop_ai_runtime(*context.app), message_and_causes);
                   }});
  table.push_back({"ai_get_model",
                   {{"model", Kind::kText}, {"copy", Kind::kFlag}},
                   CommandPool::kWorkers,
                   [](const CommandContext& context, const CommandArguments& arguments) {
                     // The start functions report through a Status, so the reply is null on
                     // success and never a result of the job; the model name goes on exactly as
                     // the page sent it.
                     return null_or(start_get_model(context.app, arguments.text("model"),
                                                    arguments.flag("copy")),
                                    message_only);
                   }});
  table.push_back({"ai_explain",
                   {{"path", Kind::kText}},
                   CommandPool::kWorkers,
                   [](const CommandContext& context, const CommandArguments& arguments) {
                     return null_or(start_explain(context.app, arguments.text("path")),
                                    message_and_causes);
                   }});
  table.push_back(value_command("ai_status", ai_status_json));
  table.push_back(value_command("schedule_status", schedule_status_json));
  // A schedule can be refused at two points. JSON that does not decode into a Schedule is an
  // argument error and the body never runs; a decoded schedule that fails validation comes back
  // from set_schedule() as a command error.
  table.push_back({"schedule_set",
                   {{"schedule", Kind::kSchedule}},
                   CommandPool::kWorkers,
                   [](const CommandContext& context, const CommandArguments& arguments) {
                     // The getter returns a reference into the decoded arguments. set_schedule()
                     // takes its parameter by value, so it changes its own copy.
                     return value_or(set_schedule(*context.app, arguments.schedule("schedule")),
                                     message_only);
                   }});
  return table;
}

}  // namespace brackwen
