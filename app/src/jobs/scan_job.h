// The scan job: one scan from the page or the schedule, run on a thread of its own.
//
// start_scan() builds the plan, refuses what cannot run, takes the single scan slot and starts
// the worker, which scans the roots on the data-parallel pool, optionally passes a folder
// through the resident ClamAV daemon, optionally moves detections into the vault, completes a
// scheduled run, writes reports/last-scan.json and publishes the report. App.scan_slot is held
// from the start until the result is in; the result and the free slot show together. What the
// job could not save (the report file, the finished run) goes to App.scan_unsaved, which the
// scan status shows; the job itself never fails for it.
//
// ScanJob is shared by App.scan_job, the worker and every status reader. Its fixed fields are
// set at creation; the changing ones are atomics (in `progress`) or carry their own mutex.
// Lock order: App.report_writes, then App.last_report, then App.scan_job (with App.scan_slot),
// then a job's `result`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "jobs/job_thread.h"
#include "quarantine/vault_file_ops.h"
#include "report/scan_report.h"
#include "scan/folder_scan.h"
#include "scan/scan_plan.h"
#include "state/app.h"
#include "state/guarded.h"

namespace brackwen {

struct ScanJob {
  std::optional<int64_t> scheduled_slot;  // the slot of the scheduled run; none from the page
  ScanKind kind = ScanKind::kFolder;
  std::vector<std::filesystem::path> roots;
  std::chrono::steady_clock::time_point started;  // all durations of the job count from here
  ScanProgress progress;
  Guarded<std::string> phase;                       // "listing files", "scanning", ...
  Guarded<std::optional<double>> finished_seconds;  // the job's whole running time
  Guarded<std::optional<ScanReport>> result;        // set once, as the worker's last act
};

// Whether the job has no result yet (takes its result lock).
bool scan_job_running(const ScanJob& job);

// What one scan is asked to do, from the page or the schedule.
struct ScanRequest {
  ScanKind kind = ScanKind::kFolder;
  // The chosen folder's text form (path_text), read back as that very path; folder scans only.
  std::optional<std::string> folder;
  bool quarantine = false;  // detections are moved into the vault at the end
  bool official = false;    // the folder also goes through the resident ClamAV daemon
  // The slot of a scheduled scan; none for a scan from the page.
  std::optional<int64_t> slot;
};

// Starts a scan and returns at once. Refuses, leaving everything as it was, with the plan's
// error, "the full engine runs on folder scans only for now", "no signatures are loaded yet;
// get them under Signatures first" (check_data_folder's error instead when the data folder is
// not a folder) or "a scan is already running". For a scheduled scan (`request.slot` present) an
// unfinished run is appended to the run history first; a write that fails does not stop the
// scan (its worker appends the finished run at the end). When the worker's thread cannot be
// created (the starter fails or throws), the slot is given back, that run is removed again, and
// the call fails with "starting the scan" caused by the starter's error.
Status start_scan(const std::shared_ptr<App>& app, const ScanRequest& request,
                  const JobThreadStarter& start_thread = start_job_thread);

// Body of `scan_start`: start_scan() of the kind `kind` names (parse_scan_kind()) without a slot;
// fails with the outermost message alone.
Status request_scan(const std::shared_ptr<App>& app, std::string_view kind,
                    const std::optional<std::string>& folder, bool quarantine, bool official);

// Body of `scan_plan`: the plan's JSON value, or null when a path has no exact text; fails
// with the outermost message of parse_scan_kind()'s error or of the plan's ("choose a folder
// first", "{} does not exist").
Result<Json> scan_plan_json(const App& app, std::string_view kind,
                            const std::optional<std::string>& folder);

// The job's vault step: moves every result of `report` with detections into the vault, each
// reached beneath the root of the report that holds it, which must still lead to the folder the
// walk began with, and moved only when it is the file the scan read, with the SHA-256 it
// recorded. A failed move, and every such result when the vault folder cannot be had, gets the
// error "not quarantined: {}" with the error's text and causes; a moved one gets its item id.
void move_detections_into_vault(const App& app, ScanReport& report,
                                const VaultFileOps& ops = system_vault_file_ops());

// Body of `scan_cancel`: sets the cancel flag of the current job, if any. Never waits.
void cancel_scan(App& app);

// The exit step: cancels the current scan, if any, and waits until it has ended, at most
// kExitScanWait, so that a daemon it started is stopped with it (a cancelled scan stops it
// within a few seconds). Never fails.
inline constexpr std::chrono::seconds kExitScanWait{20};
void end_scan_on_exit(App& app);

// Body of `scan_status`: {"running", "kind", "scheduled_slot", "roots", "phase", "listing",
// "found", "done", "bytes", "infected", "current", "seconds", "report", "unsaved"} for the current
// or last job, or {"running": false, "report", "unsaved"} before the first scan; "unsaved" is
// App.scan_unsaved (what of the last scan, the report shown, could not be saved) or null. Takes
// each lock only to copy (never App.report_writes), so it never waits for a vault move or for
// the writing of a report. Never fails.
Json scan_status_json(App& app);

}  // namespace brackwen
