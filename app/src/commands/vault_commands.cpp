#include "commands/vault_commands.h"

#include <filesystem>
#include <mutex>
#include <vector>

#include "base/utf8.h"
#include "jobs/report_lookup.h"
#include "jobs/scan_job.h"
#include "quarantine/vault_folder.h"
#include "quarantine/vault_items.h"
#include "quarantine/vault_move.h"
#include "report/detection_codec.h"
#include "state/scan_report_file.h"

namespace brackwen {
namespace {

// The error as the page shows it when a command shows the outermost message alone.
Error message_alone(const Error& error) { return Error(error.message()); }

Json vault_row(Item item) {
  Json row = Json::object();
  row["id"] = std::move(item.id);
  row["original_path"] = path_text(item.original_path);
  row["size"] = item.size;
  row["sha256"] = std::move(item.sha256);
  row["detections"] = ListCodec<DetectionCodec>::write(item.detections);
  row["quarantined_unix"] = item.quarantined_unix;
  return row;
}

// Gives a finished scan job the updated report, so that its status shows the new mark.
// REQUIRES: the caller holds App.report_writes.
void update_finished_job(App& app, const ScanReport& report) {
  std::lock_guard job_lock(app.scan_job.mutex);
  if (!app.scan_job.value) return;
  ScanJob& job = *app.scan_job.value;
  std::lock_guard result_lock(job.result.mutex);
  if (job.result.value) job.result.value = report;
}

// An item that left the vault leaves no mark in the last report, in memory, in last-scan.json and
// in the finished job's result. The restore or delete has happened whatever becomes of the file:
// a write that fails leaves the saved report's old mark until the next scan replaces it.
void forget_vault_item(App& app, std::string_view id) {
  std::lock_guard report_lock(app.last_report.mutex);
  if (!app.last_report.value || !clear_vault_mark(*app.last_report.value, id)) return;
  ignore_error(
      write_last_scan_report(app.data_home, *app.last_report.value, /*create_folder=*/false),
      "the next scan replaces the saved report");
  update_finished_job(app, *app.last_report.value);
}

}  // namespace

Result<Json> vault_list_json(const App& app) {
  auto vault = vault_dir(app.data_home);
  if (!vault) return fail(message_alone(vault.error()));
  auto items = list_vault_items(*vault);
  if (!items) return fail(message_alone(items.error()));
  Json rows = Json::array();
  for (Item& item : *items) rows.push_back(vault_row(std::move(item)));
  Json answer = Json::object();
  answer["dir"] = display(*vault);
  answer["items"] = std::move(rows);
  return answer;
}

Result<Json> delete_from_vault(App& app, std::string_view id) {
  auto vault = vault_dir(app.data_home);
  if (!vault) return fail(message_alone(vault.error()));
  auto item = delete_vault_item(*vault, id);
  if (!item) return fail(item.error());
  forget_vault_item(app, id);
  return Json(path_text(item->original_path));
}

Result<Json> restore_from_vault(App& app, std::string_view id) {
  auto vault = vault_dir(app.data_home);
  if (!vault) return fail(message_alone(vault.error()));
  // Noted before the file appears, so the watch never moves it straight back into the vault.
  auto item = read_vault_item(*vault, id);
  if (item) app.recent_restores->note(item->original_path, item->sha256);
  auto restored = restore_vault_item(*vault, id);
  if (!restored) {
    if (item) app.recent_restores->forget(item->original_path, item->sha256);
    return fail(restored.error());
  }
  forget_vault_item(app, id);
  return Json(path_text(*restored));
}

Result<Json> quarantine_report_file(App& app, std::string_view path) {
  // Every other writer of the last report waits for this one; its readers do not: App.last_report
  // is taken only to copy the result out and to mark it, never across the move or the write.
  std::lock_guard writing(app.report_writes);
  std::size_t index = 0;
  FileResult target;
  std::vector<ScanRoot> roots;
  {
    std::lock_guard report_lock(app.last_report.mutex);
    if (!app.last_report.value) return fail("no scan report");
    ScanReport& report = *app.last_report.value;
    FileResult* result = find_detected_result(report, path);
    if (result == nullptr) return fail("{} has no detection in the last scan", path);
    if (result->quarantined) return fail("already in the vault as {}", *result->quarantined);
    index = static_cast<std::size_t>(result - report.results.data());
    target = *result;
    roots = report.roots;
  }
  auto vault = vault_dir(app.data_home);
  if (!vault) return fail(vault.error());
  auto scanned = scanned_file(target, roots);
  if (!scanned) return fail(scanned.error());
  auto item = move_to_vault(*vault, target.path, target.detections, *scanned);
  if (!item) return fail(item.error());
  // The report is the same one: replacing it takes App.report_writes, held here.
  ScanReport marked;
  {
    std::lock_guard report_lock(app.last_report.mutex);
    app.last_report.value->results[index].quarantined = item->id;
    marked = *app.last_report.value;
  }
  update_finished_job(app, marked);
  // The vault holds the file and the report in memory marks it, so the answer is the id; what
  // the file could not keep shows in the scan status until the report is saved again.
  if (Status saved = write_last_scan_report(app.data_home, marked, /*create_folder=*/false);
      !saved) {
    note_scan_unsaved(
        app, {fmt::format("the move of {} into the vault as {} could not be saved in the report: "
                          "{}; after a restart the report shows the file as not moved",
                          display(target.path), item->id, saved.error().full_text())});
  } else {
    note_scan_unsaved(app, {});
  }
  return Json(item->id);
}

}  // namespace brackwen
