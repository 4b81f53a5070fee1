/*
 * Keeps the history of scheduled runs as one JSON list: runs pass through a shared field table on
 * the way in and out, and the page's view adds a state worked out at that moment rather than
 * stored. Reading is all or nothing, and writing trims the list before it replaces the file.
 */
#include "schedule/scheduled_run.h"

#include <system_error>

#include "base/data_folder.h"
#include "base/record_fields.h"
#include "base/utf8.h"
#include "platform/files.h"
#include "platform/os_error.h"

namespace brackwen {

namespace {

// A record without "finished" reads as complete, while a newly made ScheduledRun starts
// unfinished. The order of entries fixes the array form, so a new field belongs at the end with a
// default.
constexpr auto kScheduledRunFields = named_record_fields(
    "ScheduledRun", required("slot_unix", &ScheduledRun::slot_unix),
    required("started_unix", &ScheduledRun::started_unix), required("kind", &ScheduledRun::kind),
    required("seconds", &ScheduledRun::seconds), required("files", &ScheduledRun::files),
    required("found", &ScheduledRun::found), required("in_vault", &ScheduledRun::in_vault),
    required("errors", &ScheduledRun::errors), required("skipped", &ScheduledRun::skipped),
    required("unreadable_folders", &ScheduledRun::unreadable_folders),
    required("cloud_only", &ScheduledRun::cloud_only),
    required("cancelled", &ScheduledRun::cancelled),
    defaulted("finished", &ScheduledRun::finished, true));

}  // namespace

Json scheduled_run_to_value(const ScheduledRun& run) { return kScheduledRunFields.write(run); }

Result<ScheduledRun> deserialize_scheduled_run(const Json& value) {
  return kScheduledRunFields.read(value);
}

Json scheduled_run_views(std::span<const ScheduledRun> runs, std::optional<int64_t> running_slot) {
  Json views = Json::array();
  for (const ScheduledRun& run : runs) {
    Json view = scheduled_run_to_value(run);
    // Tested before the running slot, so a finished run stays "done" even when its slot equals
    // running_slot. An empty running_slot equals no slot, which leaves every unfinished run
    // "interrupted".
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
    // One invalid item discards the runs already read too, so callers never get a partial history.
    if (!run) return {};
    runs.push_back(std::move(*run));
  }
  return runs;
}

Status write_scheduled_runs(const std::filesystem::path& data_home,
                            std::vector<ScheduledRun> runs) {
  if (runs.size() > kMaxScheduledRuns) {
    // The list is oldest first, so the surplus goes from the front: of 32 runs the first 2 are
    // erased and 30 stay.
    runs.erase(runs.begin(), runs.end() - static_cast<std::ptrdiff_t>(kMaxScheduledRuns));
  }
  const std::filesystem::path path = scheduled_runs_path(data_home);
  std::error_code folder_error;
  // A folder that already exists is not an error here.
  std::filesystem::create_directories(path.parent_path(), folder_error);
  if (folder_error) return fail(os_error(folder_error.value()).wrap("writing {}", display(path)));
  Json list = Json::array();
  for (const ScheduledRun& run : runs) list.push_back(scheduled_run_to_value(run));
  std::filesystem::path temporary = path;
  // Gives scheduled.json.tmp in the same folder, so the rename stays within one directory.
  temporary.replace_extension("json.tmp");
  if (Status written = replace_file(path, temporary, to_pretty_json(list)); !written) {
    return fail(written.error().wrap("writing {}", display(path)));
  }
  return {};
}

}  // namespace brackwen
