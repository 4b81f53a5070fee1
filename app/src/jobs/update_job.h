// The update job: brings the signatures up to date, on request and by itself.
//
// One job runs at a time; App.update's `slot` is its slot. The job refreshes the ClamAV
// databases with the external updater when asked to, then asks for the latest YARA Forge rule
// package, and reloads the signatures when the databases were updated, new rules were installed
// or nothing is loaded, with a running folder watch stopped before the reload and started again
// after. Its progress is only the text lines of App.update; the outcomes are stored in
// last-update.json and yara-forge.json.
//
// The job's thread and the auto-update thread are detached and never stopped; no exception
// leaves either. The worker takes App.update, App.engines, App.watch_job and App.settings one at
// a time and holds none across slow work.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "jobs/job_thread.h"
#include "state/app.h"
#include "update/last_update.h"

namespace brackwen {

// Takes the update slot and starts the job on a new thread holding its own reference to `app`:
// the ClamAV refresh when `run_clamav` (with App.overrides' time limit, else the updater's own),
// the rule package, the reload when due, then the slot is given back in every case. Fails with "an
// update is already running", changing nothing, while a job runs. When the thread cannot be created
// the slot is given back and the call fails with "starting the update" caused by the system's
// error.
Status start_update(const std::shared_ptr<App>& app, bool run_clamav,
                    const JobThreadStarter& start_thread = start_job_thread);

// Body of `update_start`: start_update() with the ClamAV step on; fails with the outermost
// message alone.
Status request_update(const std::shared_ptr<App>& app);

// What the auto-update starts: a job, with or without the ClamAV step.
struct AutoUpdatePlan {
  bool run_clamav = false;

  bool operator==(const AutoUpdatePlan&) const = default;
};

// The auto-update's decision at `now` (Unix seconds). The ClamAV databases are due when there is
// no record of the last updater run or it finished at least 3,600 s ago; the rule package when
// it was never installed (`rules_checked_unix` none) or last compared with its release at least
// 86,400 s ago. A stored time later than `now` counts as an age of 0. None: nothing is due.
std::optional<AutoUpdatePlan> auto_update_due(const std::optional<LastUpdate>& last_update,
                                              std::optional<uint64_t> rules_checked_unix,
                                              uint64_t now);

// One check of the auto-update: reads the records, decides with auto_update_due() and starts
// the job it asks for; a job already running is left alone. Returns what it asked to start.
std::optional<AutoUpdatePlan> check_for_due_update(const std::shared_ptr<App>& app);

// The auto-update thread's body: waits while the signatures load (wait_while_signatures_load()),
// checks at once and then every 21,600 s. Never returns.
[[noreturn]] void auto_update_loop(std::shared_ptr<App> app);

}  // namespace brackwen
