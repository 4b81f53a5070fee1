// The folder watch job (its record, WatchJob, is kept in App.watch_job): the functions that
// start and stop it, and the bodies of the watch commands.
//
// A job is one detached worker thread running the watch's loop (WatchWorker, watch/watch_loop.h).
// It watches the trees of its folder list (the data folder is never watched into, scanned or
// moved from, whatever path or link leads there), waits until each created or changed file has
// settled (800 ms without a notice and the same size and last-write time), scans it with the
// engine set loaded when the job started, counts it in App.watch_scanned and, for a file with a
// detection, optionally moves it into the vault, puts an event at the front of App.watch_events
// (at most 200 kept) and counts it in App.watch_caught; after each batch of files that settled
// together with a catch among them, it asks for the user's attention through App.found_notifier.
//
// Slot rules: only start_watch puts a job into App.watch_job and only stop_watch takes one out;
// both set the stop flag of the job they displace while they hold App.watch_job, so no worker is
// ever left running that nothing can stop. A worker that fails ends by itself, writes its error
// into App.watch_error (unless it was stopped) and leaves its job in the slot. What a running
// worker lives with (a folder the system's watch limit leaves unwatched, a root that became a
// link or lies in the data folder) goes into App.watch_error too, and it goes on. A stopped worker
// ends within one cycle (100 ms plus the scans in progress), and whatever it still scans is
// neither counted nor reported.
//
// Locks: App.watch_job before App.settings, App.watch_error and App.watch_events. The worker
// never takes App.watch_job and holds one lock at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "jobs/job_thread.h"
#include "state/watch_state.h"

namespace brackwen {

struct App;

// Starts a watch of watch_folder_list() with the loaded engine set and returns at once. Refuses
// with "signatures are not loaded yet" or "no folders to watch", leaving the job in the slot as
// it was. Otherwise it clears App.watch_error, stops any job in the slot and puts the new job
// there; a worker thread that cannot be created fails the call with "the watch could not start"
// (the slot then holds no job). A refusal or failure also stays in App.watch_error, until the
// next start or switch-off. Errors carry a message only. Thread-safe; takes App.watch_job for
// the replacement.
// The update job calls stop_watch() before a signature reload and start_watch() after it.
Status start_watch(App& app, bool quarantine,
                   const JobThreadStarter& start_thread = start_job_thread);

// Takes the job out of the slot and asks its worker to stop; does not wait for it. Nothing
// happens when the slot is empty. Never fails; thread-safe.
void stop_watch(App& app);

// The body of the start-up thread, also run for a watch switched on while the signatures load:
// waits while they load (wait_while_signatures_load()), then reads the watch settings and, when the
// watch is on and no job runs, starts it with them; a failure stays in App.watch_error.
void restore_watch(std::shared_ptr<App> app);

// Bodies of watch_set, watch_add_folder and watch_remove_folder: the watch status after the
// change, or the failure's outermost message alone. `folder` is a text form (path_text), read
// back as that very path, as the status lists the folders.
Result<Json> set_watch(const std::shared_ptr<App>& app, bool on, bool quarantine);
Result<Json> add_watch_folder(const std::shared_ptr<App>& app, std::string_view folder);
Result<Json> remove_watch_folder(const std::shared_ptr<App>& app, std::string_view folder);

}  // namespace brackwen
