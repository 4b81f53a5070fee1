// App: the shared state of the window application.
//
// One App is built at start-up, held by a std::shared_ptr and never destroyed before the process
// ends; the shell's managed state, the start-up threads and every job thread hold references.
// Command bodies take `App&` (or the shared pointer when they start a thread that keeps it).
//
// There is no lock over the whole object: every field that changes after start-up has its own
// guard, named beside it. Hold a guard only long enough to copy or replace what you need; only
// save_settings (App.settings), the update status (App.update) and the AI status (App.ai) hold
// one across slow work, and report_writes, which no reader takes, is held across the vault move
// and the report write of quarantine_report_file and the end of a scan.
//
// Lock order where locks nest (take them in this order, never the reverse):
//   report_writes  before  last_report  before  scan_job  before  a ScanJob's result lock
//   update       before  load_status
//   watch_job    before  settings, watch_error, watch_events
//   settings     before  settings_unsaved (save_settings)
// Everything else takes one lock at a time. signature_load serialises whole signature loads and
// is taken before any other lock of App.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "report/scan_report.h"
#include "state/ai_state.h"
#include "state/guarded.h"
#include "state/job_slot.h"
#include "state/load_status.h"
#include "state/notified.h"
#include "state/settings.h"
#include "state/test_overrides.h"
#include "state/update_state.h"
#include "state/watch_state.h"
#include "tools/engine_dirs.h"
#include "watch/recent_restores.h"

namespace brackwen {

struct ScanEngines;
struct ScanJob;

struct App {
  // App::new: creates the data folder (a failure is ignored), reads app-settings.json (the
  // defaults when missing or rejected) and reports/last-scan.json (none when missing or
  // rejected), and sets the load status to loading since now. Starts no thread; never fails.
  // Only the test shell and the tests pass `overrides`; the window application's start-up passes
  // the engine folders with its shipped one first.
  explicit App(
      std::filesystem::path home, TestOverrides overrides = {},
      std::vector<std::filesystem::path> engine_dirs = engine_dir_candidates(std::nullopt));

  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The data folder; never changes.
  const std::filesystem::path data_home;

  // What the test shell puts in place of the program's own values; the defaults in the window
  // program. Never changes.
  const TestOverrides overrides;

  // The engine folders (engine_dir_candidates()) that every look-up of an outside tool searches;
  // never changes.
  const std::vector<std::filesystem::path> engine_dirs;

  // Shared with the watch worker, each through a pointer of its own.
  // WatchEvent objects, newest first.
  const std::shared_ptr<Guarded<std::deque<Json>>> watch_events;
  const std::shared_ptr<std::atomic<uint64_t>> watch_scanned;  // files the watch scanned
  const std::shared_ptr<std::atomic<uint64_t>> watch_caught;   // of them, files with a detection
  // The watch's last failure.
  const std::shared_ptr<Guarded<std::optional<std::string>>> watch_error;
  // Files a vault restore just wrote back, which the watch leaves where they are once.
  const std::shared_ptr<RecentRestores> recent_restores;

  // Shared with the local-model jobs.
  const std::shared_ptr<Guarded<AiState>> ai;

  // The loaded engine set (immutable once built), null when none is loaded. Read it with
  // current_engines(); only the signature load replaces it, with store_engines().
  std::shared_ptr<const ScanEngines> current_engines() const;
  void store_engines(std::shared_ptr<const ScanEngines> engines);

  // Stored only with store(), which wakes the threads waiting for a load to end.
  Notified<LoadStatus> load_status;

  // The current or last scan job (null before the first scan).
  Guarded<std::shared_ptr<ScanJob>> scan_job;
  // The scan slot, held from the start of a scan until its result is in; guarded by
  // scan_job.mutex, so that the current job and the slot change together.
  JobSlot scan_slot;

  // The report of the last finished scan, as last-scan.json holds it.
  Guarded<std::optional<ScanReport>> last_report;
  // Held by whoever changes the last report and its file, across the slow part: the end of a
  // scan, from the report's write to the job's result, and quarantine_file, from the look-up
  // across the vault move to the report's write. So the file never ends older than
  // App.last_report, while readers of App.last_report (a status poll) never wait for a move or
  // a write: they take only its own lock.
  std::mutex report_writes;
  // What of the last scan could not be saved (its report, a later vault mark in it, its
  // scheduled run), as the scan status shows it; none when everything was saved. At start-up,
  // why the report shown is not the last scan's, when its save had failed before the restart.
  Guarded<std::optional<std::string>> scan_unsaved;

  Guarded<std::optional<WatchJob>> watch_job;

  // Change under the lock, release it, then call save_settings().
  Guarded<Settings> settings;
  // Why the settings in effect are not those app-settings.json keeps (the last save failed);
  // none after a save that succeeded. Written by save_settings() alone.
  Guarded<std::optional<std::string>> settings_unsaved;

  Guarded<UpdateState> update;

  // Why a due scheduled scan waits or did not start.
  Guarded<std::optional<std::string>> schedule_note;

  // Asks for the user's attention, called with the number of files found, after a scheduled
  // scan found something and after each batch of files the watch caught; empty for none. Set
  // once at start-up; called while its mutex is held. Shared with the watch worker.
  const std::shared_ptr<Guarded<std::function<void(uint64_t)>>> found_notifier;

  // Held for the whole of one signature load, so that loads never overlap and the engine set
  // of an older load never replaces that of a newer one.
  std::mutex signature_load;

 private:
  mutable std::shared_mutex engines_mutex_;
  std::shared_ptr<const ScanEngines> engines_;  // guarded by engines_mutex_
};

// Writes App.settings to app-settings.json under the settings lock (so saves never interleave).
// REQUIRES: the caller does not hold App.settings. A failure fails no change: the record in
// memory stands, the file stays as it was, and App.settings_unsaved says "the settings could not
// be saved to {path}: {the write's error with its causes}; they hold until Brackwen closes" until
// a later save succeeds. The watch and schedule statuses show that text.
void save_settings(App& app);

// Records in App.scan_unsaved what of the last scan could not be saved: `failures`, joined by
// "; ", or none when it is empty.
void note_scan_unsaved(App& app, const std::vector<std::string>& failures);

}  // namespace brackwen
