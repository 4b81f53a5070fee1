#include "schedule/scheduled_run.h"

#include <system_error>

#include "base/data_folder.h"
#include "base/record_reader.h"
#include "base/utf8.h"
#include "platform/files.h"
#include "platform/os_error.h"

namespace brackwen {

Json scheduled_run_to_value(const ScheduledRun& run) {
  Json value = Json::object();
  value["slot_unix"] = run.slot_unix;
  value["started_unix"] = run.started_unix;
  value["kind"] = run.kind;
  value["seconds"] = run.seconds;
  value["files"] = run.files;
  value["found"] = run.found;
  value["in_vault"] = run.in_vault;
  value["errors"] = run.errors;
  value["skipped"] = run.skipped;
  value["unreadable_folders"] = run.unreadable_folders;
  value["cloud_only"] = run.cloud_only;
  value["cancelled"] = run.cancelled;
  value["finished"] = run.finished;
  return value;
}

Result<ScheduledRun> deserialize_scheduled_run(const Json& value) {
  auto fields = RecordReader::open(
      value, {"slot_unix", "started_unix", "kind", "seconds", "files", "found", "in_vault",
              "errors", "skipped", "unreadable_folders", "cloud_only", "cancelled", "finished"});
  if (!fields) return fail(fields.error().wrap("expected struct ScheduledRun with 13 elements"));
  ScheduledRun run;
  auto slot = fields->i64("slot_unix");
  if (!slot) return fail(slot.error());
  run.slot_unix = *slot;
  auto started = fields->u64("started_unix");
  if (!started) return fail(started.error());
  run.started_unix = *started;
  auto kind = fields->text("kind");
  if (!kind) return fail(kind.error());
  run.kind = std::move(*kind);
  auto seconds = fields->real("seconds");
  if (!seconds) return fail(seconds.error());
  run.seconds = *seconds;
  for (auto [field, slot_ref] :
       {std::pair{"files", &run.files}, std::pair{"found", &run.found},
        std::pair{"in_vault", &run.in_vault}, std::pair{"errors", &run.errors},
        std::pair{"skipped", &run.skipped},
        std::pair{"unreadable_folders", &run.unreadable_folders},
        std::pair{"cloud_only", &run.cloud_only}}) {
    auto count = fields->u64(field);
    if (!count) return fail(count.error());
    *slot_ref = *count;
  }
  auto cancelled = fields->flag("cancelled");
  if (!cancelled) return fail(cancelled.error());
  run.cancelled = *cancelled;
  auto finished = fields->flag_or("finished", true);
  if (!finished) return fail(finished.error());
  run.finished = *finished;
  return run;
}

Json scheduled_run_views(std::span<const ScheduledRun> runs, std::optional<int64_t> running_slot) {
  Json views = Json::array();
  for (const ScheduledRun& run : runs) {
    Json view = scheduled_run_to_value(run);
    if (run.finished) {
      view["state"] = "done";
    } else if (running_slot == run.slot_unix) {
      view["state"] = "running";
    } else {
      view["state"] = "interrupted";
    }
    views.push_back(std::move(view));
  }
  return views;
}

std::filesystem::path scheduled_runs_path(const std::filesystem::path& data_home) {
  return DataFolder(data_home).reports() / "scheduled.json";
}

std::vector<ScheduledRun> read_scheduled_runs(const std::filesystem::path& data_home) {
  auto text = read_data_file(scheduled_runs_path(data_home));
  if (!text) return {};
  auto document = parse_json(*text);
  if (!document || !document->is_array()) return {};
  std::vector<ScheduledRun> runs;
  for (const Json& item : *document) {
    auto run = deserialize_scheduled_run(item);
    if (!run) return {};
    runs.push_back(std::move(*run));
  }
  return runs;
}

Status write_scheduled_runs(const std::filesystem::path& data_home, std::vector<ScheduledRun> runs) {
  if (runs.size() > kMaxScheduledRuns) {
    runs.erase(runs.begin(), runs.end() - static_cast<std::ptrdiff_t>(kMaxScheduledRuns));
  }
  const std::filesystem::path path = scheduled_runs_path(data_home);
  std::error_code folder_error;
  std::filesystem::create_directories(path.parent_path(), folder_error);
  if (folder_error) return fail(os_error(folder_error.value()).wrap("writing {}", display(path)));
  Json list = Json::array();
  for (const ScheduledRun& run : runs) list.push_back(scheduled_run_to_value(run));
  std::filesystem::path temporary = path;
  temporary.replace_extension("json.tmp");
  if (Status written = replace_file(path, temporary, to_pretty_json(list)); !written) {
    return fail(written.error().wrap("writing {}", display(path)));
  }
  return {};
}

}  // namespace brackwen
