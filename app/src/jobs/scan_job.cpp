#include "jobs/scan_job.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

#include "base/clock.h"
#include "base/data_folder.h"
#include "base/limits.h"
#include "base/utf8.h"
#include "base/version.h"
#include "clamd/resident_client.h"
#include "clamd/resident_engine.h"
#include "clamd/resident_files.h"
#include "clamd/resident_scan.h"
#include "platform/scan_places.h"
#include "quarantine/vault_folder.h"
#include "quarantine/vault_move.h"
#include "schedule/scheduled_run.h"
#include "state/data_home.h"
#include "state/scan_report_file.h"
#include "tools/tool_location.h"

namespace brackwen {
namespace {

// How long a daemon started for a scan may take to load its databases.
constexpr std::chrono::seconds kResidentStartLimit{240};

// What the worker needs besides the job itself.
struct ScanOrder {
  ScanPlan plan;
  std::shared_ptr<const ScanEngines> engines;  // null: scan with an empty set
  bool official = false;
  bool quarantine = false;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return std::max(0.0, elapsed.count());
}

// The daemon the pass uses: one that already answers for the engine folder, else one started
// for the pass (held in `own`, to be stopped after it). None, with the engines line said, when
// none can be had.
std::optional<ResidentFiles> daemon_for_pass(const App& app, const std::atomic<bool>& cancel,
                                             std::optional<ResidentDaemon>& own,
                                             ScanReport& report) {
  const DataFolder data(app.data_home);
  const std::filesystem::path engine_dir = data.engine();
  auto running = current_resident_files(engine_dir);
  if (running && resident_ping(running->socket)) return running;
  auto started = start_resident_engine(engine_dir, data.databases(), app.engine_dirs,
                                       kResidentStartLimit, &cancel);
  if (!started) {
    report.engines.push_back(fmt::format("full engine: not run ({})", started.error().full_text()));
    return std::nullopt;
  }
  own.emplace(*std::move(started));
  return own->files;
}

// Passes the roots through the resident daemon and merges its hits into the report. Every
// failure becomes an engines line; the scan goes on. The job's cancel flag ends the pass too,
// and the daemon the pass started is stopped whatever happened.
void run_full_engine_pass(const App& app, const ScanPlan& plan, const std::atomic<bool>& cancel,
                          ScanReport& report) {
  std::optional<ResidentDaemon> own;
  const std::optional<ResidentFiles> files = daemon_for_pass(app, cancel, own, report);
  report.cancelled = report.cancelled || cancel.load();
  if (!files) return;
  const auto tool = find_tool("clamd", "BRACKWEN_CLAMD", app.engine_dirs);
  report.engines.push_back(fmt::format("full engine ({})", tool ? tool->source : ""));
  const std::chrono::seconds silence_limit =
      app.overrides.resident_receive_timeout.value_or(kResidentReceiveTimeout);
  auto scanned = resident_multiscan(files->socket, plan.roots, plan.skip,
                                    ReplyWait{.silence_limit = silence_limit, .cancel = &cancel});
  // A daemon that went away during the pass may have ended its reply at the end of a line: the
  // pass is whole only when the daemon is still there after it.
  if (scanned && !scanned->cancelled && !resident_ping(files->socket)) {
    scanned = fail("{}", kResidentStoppedDuringScan);
  }
  if (own) stop_resident_engine(*own);
  if (!scanned) {
    report.engines.push_back(fmt::format("full engine: not run ({})", scanned.error().full_text()));
    return;
  }
  if (scanned->unscanned > 0) {
    report.engines.push_back(
        fmt::format("full engine: {} items could not be scanned", scanned->unscanned));
  }
  report.cancelled = report.cancelled || scanned->cancelled;
  report.infected += merge_resident_hits(scanned->hits, report.results);
}

uint64_t count_results(const ScanReport& report, auto has) {
  return static_cast<uint64_t>(std::count_if(report.results.begin(), report.results.end(), has));
}

ScheduledRun finished_run(const ScanJob& job, int64_t slot, const ScanReport& report) {
  return ScheduledRun{
      .slot_unix = slot,
      .started_unix = report.started_unix,
      .kind = std::string(scan_kind_text(job.kind)),
      .seconds = report.seconds,
      .files = report.files_scanned,
      .found = report.infected,
      .in_vault =
          count_results(report, [](const FileResult& r) { return r.quarantined.has_value(); }),
      .errors = report.errors,
      .skipped = report.files_skipped,
      .unreadable_folders = report.unreadable_folders,
      .cloud_only = report.cloud_only,
      .cancelled = report.cancelled,
      .finished = true,
  };
}

// The newest run of `slot` that is not finished yet, or runs.rend().
std::vector<ScheduledRun>::reverse_iterator newest_open_run(std::vector<ScheduledRun>& runs,
                                                            int64_t slot) {
  return std::find_if(runs.rbegin(), runs.rend(), [slot](const ScheduledRun& run) {
    return run.slot_unix == slot && !run.finished;
  });
}

// What the scan status says when the scheduled run could not be recorded.
std::string unrecorded_run_text(const Error& error) {
  return fmt::format("the scheduled run could not be recorded: {}", error.full_text());
}

// Completes the scheduled run of `slot` (the newest unfinished one, else a new one) and asks for
// the user's attention when the scan found something. Fails when the history cannot be written;
// the user is asked all the same.
Status complete_scheduled_run(App& app, const ScanJob& job, int64_t slot,
                              const ScanReport& report) {
  std::vector<ScheduledRun> runs = read_scheduled_runs(app.data_home);
  auto open = newest_open_run(runs, slot);
  if (open != runs.rend()) {
    *open = finished_run(job, slot, report);
  } else {
    runs.push_back(finished_run(job, slot, report));
  }
  Status written = write_scheduled_runs(app.data_home, std::move(runs));
  if (report.infected > 0) {
    std::lock_guard lock(app.found_notifier->mutex);
    if (app.found_notifier->value) app.found_notifier->value(report.infected);
  }
  return written;
}

// Writes the report file, replaces App.last_report and sets the job's result, which frees the
// slot. Held under App.report_writes alone, which no status poll takes: a poll meanwhile shows
// the previous report (App.last_report is taken only to replace it), and a vault move of the
// last report waits, so that neither the file nor the job's result can end without its mark.
void publish_report(App& app, ScanJob& job, ScanReport report, double seconds,
                    std::vector<std::string> unsaved) {
  std::lock_guard writing(app.report_writes);
  if (Status saved = write_last_scan_report(app.data_home, report, /*create_folder=*/true);
      !saved) {
    unsaved.insert(
        unsaved.begin(),
        fmt::format("this report could not be saved: {}; it is lost when Brackwen closes",
                    saved.error().full_text()));
  }
  std::optional<ScanReport> previous(report);
  {
    std::lock_guard lock(app.last_report.mutex);
    std::swap(previous, app.last_report.value);
  }
  previous.reset();  // a large report is freed outside the lock
  note_scan_unsaved(app, unsaved);
  job.finished_seconds.store(seconds);
  job.phase.store(report.cancelled ? "stopped" : "done");
  // Whoever sees the result finds the slot free: the next scan may start at once.
  std::lock_guard lock(app.scan_job.mutex);
  job.result.store(std::move(report));
  app.scan_slot.release({});
}

// Times the report, completes a scheduled run and publishes the report.
void finish_scan(App& app, ScanJob& job, ScanReport report) {
  const double seconds = seconds_since(job.started);
  report.seconds = seconds;
  report.scheduled_slot = job.scheduled_slot;
  std::vector<std::string> unsaved;
  if (job.scheduled_slot) {
    if (Status recorded = complete_scheduled_run(app, job, *job.scheduled_slot, report);
        !recorded) {
      unsaved.push_back(unrecorded_run_text(recorded.error()));
    }
  }
  publish_report(app, job, std::move(report), seconds, std::move(unsaved));
}

// The scan of the order's roots, with the full-engine pass and the vault moves it asks for.
ScanReport run_scan(App& app, ScanJob& job, const ScanOrder& order) {
  job.phase.store("scanning");
  const ScanEngines empty_engines;
  const ScanEngines& engines = order.engines ? *order.engines : empty_engines;
  ScanOptions options;
  options.skip = order.plan.skip;
  options.local_disks_only = order.plan.local_disks_only;
  options.max_file_bytes = kMaxScanFileBytes;
  options.before_each_file = app.overrides.before_scanning_file;
  ScanReport report = scan_roots(engines, order.plan.roots, options, job.progress);

  if (order.official && !report.cancelled) {
    job.phase.store("full engine");
    run_full_engine_pass(app, order.plan, job.progress.cancel, report);
  }
  if (order.quarantine) move_detections_into_vault(app, report);
  // Failed vault moves carry an error text too, so the count is taken after the moves.
  report.errors = count_results(report, [](const FileResult& r) { return r.error.has_value(); });
  return report;
}

// The report of a scan that a failure ended (out of memory, a library's exception): nothing of
// what it found is kept, so it reads as stopped, with the failure among its engine lines, never
// as a clean scan.
ScanReport failed_scan_report(const ScanJob& job, const std::exception_ptr& failure) {
  std::string cause;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    cause = error.what();
  } catch (...) {
  }
  ScanReport report;
  report.version = std::string(kVersion);
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::now() - job.started);
  report.started_unix = unix_now() - std::min<uint64_t>(unix_now(), elapsed.count());
  report.engines.push_back(cause.empty() ? "the scan stopped: an unexpected failure"
                                         : "the scan stopped: " + cause);
  report.cancelled = true;
  return report;
}

// When not even the end of a scan can be done (out of memory again), the job ends with what can
// be had, and the slot is free for the next scan.
void end_failed_scan(App& app, ScanJob& job) noexcept {
  try {
    job.phase.store("stopped");
  } catch (...) {
  }
  std::lock_guard lock(app.scan_job.mutex);
  try {
    ScanReport stopped;
    stopped.cancelled = true;
    job.result.store(std::move(stopped));
  } catch (...) {
  }
  app.scan_slot.release({});
}

void scan_worker(std::shared_ptr<App> app, std::shared_ptr<ScanJob> job, ScanOrder order) {
  try {
    ScanReport report;
    try {
      report = run_scan(*app, *job, order);
    } catch (...) {
      report = failed_scan_report(*job, std::current_exception());
    }
    finish_scan(*app, *job, std::move(report));
  } catch (...) {
    end_failed_scan(*app, *job);
  }
}

// Runs the starter; a starter that throws (out of memory) counts as one that failed.
Status start_worker_thread(const JobThreadStarter& start_thread, std::function<void()> body) {
  try {
    return start_thread(std::move(body));
  } catch (const std::exception& error) {
    return fail("{}", error.what());
  }
}

// Removes the unfinished run that start_scan() appended for `slot` when its thread never started.
void drop_unstarted_run(App& app, int64_t slot) {
  std::vector<ScheduledRun> runs = read_scheduled_runs(app.data_home);
  auto open = newest_open_run(runs, slot);
  if (open == runs.rend()) return;
  runs.erase(std::next(open).base());
  // Called on the way out of a failed start, whose failure is the one to tell: a history that
  // cannot be written now keeps the run, which then reads as interrupted.
  ignore_error(write_scheduled_runs(app.data_home, std::move(runs)),
               "the failed start is the failure to tell");
}

Json optional_path_value(const std::optional<std::filesystem::path>& path) {
  return path ? Json(display(*path)) : Json(nullptr);
}

Json unsaved_value(const App& app) {
  std::optional<std::string> unsaved = app.scan_unsaved.copy();
  return unsaved ? Json(std::move(*unsaved)) : Json(nullptr);
}

Json last_report_value(const App& app) {
  std::optional<ScanReport> report = app.last_report.copy();
  return report ? scan_report_to_value(*report) : Json(nullptr);
}

}  // namespace

void move_detections_into_vault(const App& app, ScanReport& report, const VaultFileOps& ops) {
  auto vault = vault_dir(app.data_home);
  for (FileResult& result : report.results) {
    if (result.detections.empty()) continue;
    // Without a vault folder nothing can move; every result says so rather than look clean.
    auto item = [&]() -> Result<Item> {
      if (!vault) return fail(vault.error());
      auto scanned = scanned_file(result, report.roots);
      if (!scanned) return fail(std::move(scanned.error()));
      return move_to_vault(*vault, result.path, result.detections, *scanned, ops);
    }();
    if (item) {
      result.quarantined = item->id;
    } else {
      result.error = fmt::format("not quarantined: {}", item.error().full_text());
    }
  }
}

bool scan_job_running(const ScanJob& job) {
  std::lock_guard lock(job.result.mutex);
  return !job.result.value.has_value();
}

namespace {

// The plan of `kind`; `folder` is the chosen folder's text form (path_text), read back as that
// very path. Fails with "choose a folder first" or "{} does not exist".
Result<ScanPlan> build_scan_plan(const App& app, ScanKind kind,
                                 const std::optional<std::string>& folder) {
  if (kind == ScanKind::kQuick) return quick_scan_plan(app.data_home);
  if (kind == ScanKind::kFull) {
    return full_scan_plan(app.data_home, app.overrides.full_scan_root.value_or(system_disk_root()));
  }
  if (!folder) return fail("choose a folder first");
  return folder_scan_plan(app.data_home, {path_from_text(*folder).native()});
}

}  // namespace

Status start_scan(const std::shared_ptr<App>& app, const ScanRequest& request,
                  const JobThreadStarter& start_thread) {
  auto plan = build_scan_plan(*app, request.kind, request.folder);
  if (!plan) return fail(plan.error());
  if (request.official && request.kind != ScanKind::kFolder) {
    return fail("the full engine runs on folder scans only for now");
  }
  std::shared_ptr<const ScanEngines> engines = app->current_engines();
  if (!engines && !request.official) {
    if (Status usable = check_data_folder(app->data_home); !usable) return fail(usable.error());
    return fail("no signatures are loaded yet; get them under Signatures first");
  }

  auto job = std::make_shared<ScanJob>();
  job->scheduled_slot = request.slot;
  job->kind = request.kind;
  job->roots = plan->roots;
  job->started = std::chrono::steady_clock::now();
  job->phase.value = "listing files";
  std::shared_ptr<ScanJob> previous;
  {
    std::lock_guard lock(app->scan_job.mutex);
    if (Status taken = app->scan_slot.claim(std::string(scan_kind_text(request.kind)),
                                            "a scan is already running");
        !taken) {
      return taken;
    }
    previous = std::exchange(app->scan_job.value, job);
  }

  // Gives the slot back: the job that never ran must not block every later scan.
  const auto give_back = [&](Status refused) {
    std::lock_guard lock(app->scan_job.mutex);
    app->scan_job.value = std::move(previous);
    app->scan_slot.release(refused);
    return refused;
  };
  if (request.slot) {
    std::vector<ScheduledRun> runs = read_scheduled_runs(app->data_home);
    runs.push_back(ScheduledRun{.slot_unix = *request.slot,
                                .started_unix = unix_now(),
                                .kind = std::string(scan_kind_text(request.kind))});
    // A run that cannot be recorded now does not hold the scan back: the worker appends it,
    // finished, when it is missing at the end, and the scan status says so if even that fails.
    ignore_error(write_scheduled_runs(app->data_home, std::move(runs)),
                 "the worker records the run at the end");
  }

  ScanOrder order{std::move(*plan), std::move(engines), request.official, request.quarantine};
  Status started =
      start_worker_thread(start_thread, [app, job, order = std::move(order)]() mutable {
        scan_worker(std::move(app), std::move(job), std::move(order));
      });
  if (!started) {
    // Nor may it leave a scheduled run behind that would read as interrupted.
    Status refused = give_back(fail(started.error().wrap("starting the scan")));
    if (request.slot) drop_unstarted_run(*app, *request.slot);
    return refused;
  }
  return {};
}

Status request_scan(const std::shared_ptr<App>& app, std::string_view kind,
                    const std::optional<std::string>& folder, bool quarantine, bool official) {
  Result<ScanKind> scan_kind = parse_scan_kind(kind);
  if (!scan_kind) return fail(std::move(scan_kind.error()));
  Status started = start_scan(
      app, {.kind = *scan_kind, .folder = folder, .quarantine = quarantine, .official = official});
  if (!started) return fail(Error(started.error().message()));
  return {};
}

Result<Json> scan_plan_json(const App& app, std::string_view kind,
                            const std::optional<std::string>& folder) {
  Result<ScanKind> scan_kind = parse_scan_kind(kind);
  if (!scan_kind) return fail(std::move(scan_kind.error()));
  auto plan = build_scan_plan(app, *scan_kind, folder);
  if (!plan) return fail(Error(plan.error().message()));
  auto value = scan_plan_to_value(*plan);
  return value ? std::move(*value) : Json(nullptr);
}

void cancel_scan(App& app) {
  std::lock_guard lock(app.scan_job.mutex);
  if (app.scan_job.value) app.scan_job.value->progress.cancel = true;
}

void end_scan_on_exit(App& app) {
  cancel_scan(app);
  const std::shared_ptr<ScanJob> job = app.scan_job.copy();
  if (!job) return;
  const auto deadline = std::chrono::steady_clock::now() + kExitScanWait;
  while (scan_job_running(*job) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Json scan_status_json(App& app) {
  const std::shared_ptr<ScanJob> job = app.scan_job.copy();
  Json status = Json::object();
  if (!job) {
    status["running"] = false;
    status["report"] = last_report_value(app);
    status["unsaved"] = unsaved_value(app);
    return status;
  }
  const std::optional<ScanReport> result = job->result.copy();
  status["running"] = !result.has_value();
  status["kind"] = std::string(scan_kind_text(job->kind));
  status["scheduled_slot"] = job->scheduled_slot ? Json(*job->scheduled_slot) : Json(nullptr);
  Json roots = Json::array();
  for (const auto& root : job->roots) roots.push_back(display(root));
  status["roots"] = std::move(roots);
  status["phase"] = job->phase.copy();
  status["listing"] = job->progress.listing.load();
  status["found"] = job->progress.found.load();
  status["done"] = job->progress.done.load();
  status["bytes"] = job->progress.bytes.load();
  status["infected"] = job->progress.infected.load();
  status["current"] = optional_path_value(job->progress.current());
  status["seconds"] = job->finished_seconds.copy().value_or(seconds_since(job->started));
  status["report"] = result ? scan_report_to_value(*result) : last_report_value(app);
  status["unsaved"] = unsaved_value(app);
  return status;
}

}  // namespace brackwen
