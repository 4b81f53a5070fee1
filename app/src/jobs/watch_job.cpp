#include "jobs/watch_job.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <variant>

#include "base/clock.h"
#include "base/limits.h"
#include "base/utf8.h"
#include "jobs/signature_loading.h"
#include "jobs/watch_folders.h"
#include "platform/file_status.h"
#include "platform/paths.h"
#include "scan/scan_engines.h"
#include "state/app.h"
#include "watch/watch_loop.h"

namespace brackwen {
namespace {

constexpr size_t kMaxWatchEvents = 200;

// What the job's thread holds besides the loop's own order: where the loop's outcomes go, shared
// with App, and the flags of the job; the thread never sees App.
struct WatchJobOrder {
  WatchOrder loop;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> ended;
  std::shared_ptr<std::atomic<uint64_t>> scanned;
  std::shared_ptr<Guarded<std::deque<Json>>> events;
  std::shared_ptr<Guarded<std::optional<std::string>>> error;
  std::shared_ptr<std::atomic<uint64_t>> caught;
  std::shared_ptr<Guarded<std::function<void(uint64_t)>>> attention;
};

// Stores the worker's failure or problem, unless it was stopped: a newer job owns
// App.watch_error then. The stop flag is read under the error's lock, and start_watch sets an old
// job's flag before it clears the error, so a stopped worker can never write over a newer job's
// state.
void record_error(const WatchJobOrder& order, const Error& error) {
  std::lock_guard lock(order.error->mutex);
  if (order.stop->load()) return;
  order.error->value = to_utf8_lossy(error.full_text());
}

// The event's JSON, built before the events lock is taken. A path that is not valid UTF-8 is
// shown with U+FFFD in place of its invalid bytes.
Json event_value(const FileResult& result) {
  Result<Json> value = file_result_to_value(result);
  if (!value) {
    FileResult shown = result;
    shown.path = display(result.path);
    value = file_result_to_value(shown);
  }
  Json event = Json::object();
  event["unix"] = unix_now();
  event["result"] = value ? *std::move(value) : Json(nullptr);
  return event;
}

void add_event(const WatchJobOrder& order, Json event) {
  {
    std::lock_guard lock(order.events->mutex);
    std::deque<Json>& events = order.events->value;
    events.push_front(std::move(event));
    if (events.size() > kMaxWatchEvents) events.resize(kMaxWatchEvents);
  }
  order.caught->fetch_add(1);
}

// A catch is a detection found while the user may not be looking, as a scheduled scan's is: the
// window asks for attention the same way, once per batch.
void ask_attention(const WatchJobOrder& order, uint64_t found) {
  std::lock_guard lock(order.attention->mutex);
  if (order.attention->value) order.attention->value(found);
}

// The thread body: no exception leaves it, and its end is always reported.
void watch_worker(WatchJobOrder order) {
  const std::shared_ptr<std::atomic<bool>> ended = order.ended;
  try {
    WatchWorker worker(
        order.loop,
        {.problem = [order](const Error& problem) { record_error(order, problem); },
         .scanned = [&order] { order.scanned->fetch_add(1); },
         .found = [&order](const FileResult& result) { add_event(order, event_value(result)); },
         .batch_found = [&order](uint64_t found) { ask_attention(order, found); }});
    worker.run();
  } catch (const std::exception& error) {
    record_error(order, Error(fmt::format("the watch stopped: {}", error.what())));
  } catch (...) {
    record_error(order, Error("the watch stopped"));
  }
  ended->store(true);
}

bool signatures_loading(const App& app) {
  std::lock_guard lock(app.load_status.mutex);
  return std::holds_alternative<LoadingStatus>(app.load_status.value);
}

// Drops every entry of `list` that is the same folder as `folder`.
void erase_folder(std::vector<std::filesystem::path>& list, const std::filesystem::path& folder) {
  std::erase_if(list, [&](const auto& entry) { return same_folder(entry, folder); });
}

void append_folder(std::vector<std::filesystem::path>& list, const std::filesystem::path& folder) {
  if (std::ranges::none_of(list, [&](const auto& entry) { return same_folder(entry, folder); })) {
    list.push_back(folder);
  }
}

Result<Json> status_or_message(App& app, Status outcome) {
  if (!outcome) return fail(Error(outcome.error().message()));
  return watch_status_json(app);
}

// A refused or failed start: its message stays in App.watch_error, where the page shows it,
// until the next start or switch-off.
Status start_failed(App& app, Error error) {
  app.watch_error->store(error.message());
  return fail(std::move(error));
}

// Puts a new job of `folders` into the slot, stopping the one there.
// REQUIRES: the caller holds App.watch_job.
Status replace_job(App& app, std::shared_ptr<const ScanEngines> engines,
                   std::vector<std::filesystem::path> folders, bool quarantine,
                   const JobThreadStarter& start_thread) {
  if (!engines) return start_failed(app, Error("signatures are not loaded yet"));
  if (folders.empty()) return start_failed(app, Error("no folders to watch"));
  WatchJob job{.folders = folders,
               .stop = std::make_shared<std::atomic<bool>>(false),
               .ended = std::make_shared<std::atomic<bool>>(false),
               .quarantine = quarantine};
  WatchJobOrder order{.loop = {.data_home = app.data_home,
                               .folders = std::move(folders),
                               .engines = std::move(engines),
                               .stop = job.stop,
                               .restores = app.recent_restores,
                               .quarantine = quarantine},
                      .stop = job.stop,
                      .ended = job.ended,
                      .scanned = app.watch_scanned,
                      .events = app.watch_events,
                      .error = app.watch_error,
                      .caught = app.watch_caught,
                      .attention = app.found_notifier};
  // The displaced job is told to stop before the error is cleared and before the new worker can
  // write one.
  if (app.watch_job.value) app.watch_job.value->stop->store(true);
  app.watch_job.value.reset();
  app.watch_error->store(std::nullopt);
  Status started = start_thread([order = std::move(order)] { watch_worker(order); });
  if (!started) {
    return start_failed(
        app, Error(fmt::format("the watch could not start: {}", started.error().full_text())));
  }
  job.since_unix = unix_now();
  app.watch_job.value = std::move(job);
  return {};
}

// A path that no folder can have is refused before it is stored, so the settings never grow
// past what their reader accepts.
Status check_path_length(const std::filesystem::path& folder) {
  if (folder.native().size() <= max_path_bytes()) return {};
  return fail("the folder's path is longer than the system allows ({} bytes)", max_path_bytes());
}

// Refuses a folder the watch could never use, before anything is stored.
Status check_new_folder(const std::filesystem::path& folder) {
  if (folder.empty()) return fail("choose a folder first");
  if (Status length = check_path_length(folder); !length) return length;
  Result<std::optional<FileStatus>> info = file_status_if_present(folder, /*follow_links=*/true);
  if (!info) return fail(info.error().wrap("reading {}", display(folder)));
  if (!info->has_value()) return fail("{} does not exist", display(folder));
  if ((*info)->kind != FileKind::kFolder) return fail("{} is not a folder", display(folder));
  return {};
}

}  // namespace

Status start_watch(App& app, bool quarantine, const JobThreadStarter& start_thread) {
  std::shared_ptr<const ScanEngines> engines = app.current_engines();
  std::vector<std::filesystem::path> folders;
  if (engines) folders = watch_folder_list(app);
  std::lock_guard lock(app.watch_job.mutex);
  return replace_job(app, std::move(engines), std::move(folders), quarantine, start_thread);
}

void stop_watch(App& app) {
  std::lock_guard lock(app.watch_job.mutex);
  if (!app.watch_job.value) return;
  app.watch_job.value->stop->store(true);
  app.watch_job.value.reset();
}

namespace {

// apply_watch_settings() after the settings changed: stops the job and starts what they say.
Status restart_watch(const std::shared_ptr<App>& app, bool on, bool quarantine) {
  stop_watch(*app);
  if (!on) {
    app->watch_error->store(std::nullopt);
    return {};
  }
  if (!signatures_loading(*app)) return start_watch(*app, quarantine);
  // The watch starts once the signatures are in, as at program start; until then an earlier
  // failure no longer stands.
  if (watch_folder_list(*app).empty()) return start_failed(*app, Error("no folders to watch"));
  app->watch_error->store(std::nullopt);
  Status waiting = start_job_thread([app] { restore_watch(app); });
  if (!waiting) {
    return start_failed(
        *app, Error(fmt::format("the watch could not start: {}", waiting.error().full_text())));
  }
  return {};
}

// Restarts the watch after a change of the watch settings: stores `on` and `quarantine` in the
// settings and saves them, then stop_watch(). Switched off, App.watch_error is cleared. Switched
// on, start_watch() follows, or, while the signatures load, a thread that starts the watch once
// they are in (restore_watch()); the folder list must not be empty for that ("no folders to
// watch"). The settings stay saved when the start fails; its error is the outcome. A save that
// fails is no failure here: the watch does as asked, and the watch status shows what could not
// be saved (save_settings()).
Status apply_watch_settings(const std::shared_ptr<App>& app, bool on, bool quarantine) {
  // The settings change before the job does: a start that waited for the signatures reads them
  // under the job's lock, so it either sees them or is stopped below.
  {
    std::lock_guard lock(app->settings.mutex);
    app->settings.value.watch_on = on;
    app->settings.value.watch_quarantine = quarantine;
  }
  // A save that fails changes nothing here: the watch does as asked, and its status shows the
  // failure (App.settings_unsaved).
  save_settings(*app);
  return restart_watch(app, on, quarantine);
}

// Adds (`add`) or removes a folder in the settings and saves them: adding drops the same folder
// from watch_removed and appends it to watch_extra unless there; removing does the reverse. The
// folder is stored as given. Then restarts the watch when it is on, with the outcome of that
// restart (a save that fails is shown by the watch status, the change standing in memory).
// Refuses, storing nothing, a path longer than the system allows and, when adding, a
// folder that does not exist ("{} does not exist") or is no folder ("{} is not a folder"; a link
// to a folder counts as one).
Status edit_watch_folder(const std::shared_ptr<App>& app, const std::filesystem::path& folder,
                         bool add) {
  if (Status usable = add ? check_new_folder(folder) : check_path_length(folder); !usable) {
    return usable;
  }
  {
    std::lock_guard lock(app->settings.mutex);
    Settings& settings = app->settings.value;
    if (add) {
      erase_folder(settings.watch_removed, folder);
      append_folder(settings.watch_extra, folder);
    } else {
      erase_folder(settings.watch_extra, folder);
      append_folder(settings.watch_removed, folder);
    }
  }
  save_settings(*app);
  bool on = false;
  bool quarantine = false;
  {
    std::lock_guard lock(app->settings.mutex);
    on = app->settings.value.watch_on;
    quarantine = app->settings.value.watch_quarantine;
  }
  if (!on) return {};
  return apply_watch_settings(app, true, quarantine);
}

}  // namespace

void restore_watch(std::shared_ptr<App> app) {
  wait_while_signatures_load(*app);
  std::shared_ptr<const ScanEngines> engines = app->current_engines();
  std::vector<std::filesystem::path> folders;
  if (engines) folders = watch_folder_list(*app);
  // The settings are read now, after the wait, and under the job's lock, so that a switch-off
  // made meanwhile (which changes them before it stops the job) is never overridden.
  std::lock_guard lock(app->watch_job.mutex);
  bool on = false;
  bool quarantine = false;
  {
    std::lock_guard settings_lock(app->settings.mutex);
    on = app->settings.value.watch_on;
    quarantine = app->settings.value.watch_quarantine;
  }
  if (!on) return;
  const std::optional<WatchJob>& job = app->watch_job.value;
  if (job && !job->ended->load()) return;  // started meanwhile by a command or the update job
  ignore_error(
      replace_job(*app, std::move(engines), std::move(folders), quarantine, start_job_thread),
      "a watch that cannot start says so in its own status");
}

Result<Json> set_watch(const std::shared_ptr<App>& app, bool on, bool quarantine) {
  return status_or_message(*app, apply_watch_settings(app, on, quarantine));
}

Result<Json> add_watch_folder(const std::shared_ptr<App>& app, std::string_view folder) {
  return status_or_message(*app, edit_watch_folder(app, path_from_text(folder), true));
}

Result<Json> remove_watch_folder(const std::shared_ptr<App>& app, std::string_view folder) {
  return status_or_message(*app, edit_watch_folder(app, path_from_text(folder), false));
}

}  // namespace brackwen
