#include "jobs/watch_job.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "base/clock.h"
#include "base/limits.h"
#include "base/utf8.h"
#include "jobs/watch_folders.h"
#include "platform/dir_walk.h"
#include "platform/file_info.h"
#include "platform/paths.h"
#include "quarantine/vault_folder.h"
#include "quarantine/vault_move.h"
#include "scan/file_scan.h"
#include "scan/folder_scan.h"
#include "scan/scan_engines.h"
#include "scan/scan_plan.h"
#include "state/app.h"
#include "watch/path_queue.h"
#include "watch/recent_restores.h"
#include "watch/settle_map.h"
#include "watch/tree_watcher.h"

namespace brackwen {
namespace {

constexpr size_t kMaxWatchEvents = 200;
constexpr std::chrono::milliseconds kReceiveWait{100};
constexpr int kSignatureWaits = 600;
constexpr std::chrono::milliseconds kSignatureWaitStep{200};

// Everything the worker uses, copied or shared when its thread is created; it never sees App.
struct WatchOrder {
  std::filesystem::path data_home;
  std::vector<std::filesystem::path> folders;
  std::shared_ptr<const ScanEngines> engines;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> ended;
  std::shared_ptr<std::atomic<uint64_t>> scanned;
  std::shared_ptr<Guarded<std::deque<Json>>> events;
  std::shared_ptr<Guarded<std::optional<std::string>>> error;
  std::shared_ptr<RecentRestores> restores;
  bool quarantine = false;
};

// Stores the worker's failure or problem, unless it was stopped: a newer job owns
// App.watch_error then. The stop flag is read under the error's lock, and start_watch sets an old
// job's flag before it clears the error, so a stopped worker can never write over a newer job's
// state.
void record_error(const WatchOrder& order, const Error& error) {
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

void add_event(const WatchOrder& order, Json event) {
  std::lock_guard lock(order.events->mutex);
  std::deque<Json>& events = order.events->value;
  events.push_front(std::move(event));
  if (events.size() > kMaxWatchEvents) events.resize(kMaxWatchEvents);
}

class WatchWorker {
 public:
  explicit WatchWorker(WatchOrder order)
      : order_(std::move(order)),
        // Whatever the roots, the data folder is never watched into, scanned or moved from.
        skip_(data_dir_skip_list(order_.data_home, {})),
        walk_(skip_walk_options(skip_)) {}

  void run() {
    // Without a vault folder the watch still reports; each detection says why it stayed.
    if (order_.quarantine) vault_ = vault_dir(order_.data_home);
    auto queue = std::make_shared<PathQueue>();
    auto watcher_failure = std::make_shared<Guarded<std::optional<Error>>>();
    Result<std::unique_ptr<TreeWatcher>> watcher = TreeWatcher::start(
        order_.folders, skip_,
        {.changed = [queue](std::vector<WatchedPath> paths) { queue->push(std::move(paths)); },
         .problem = [order = order_](Error problem) { record_error(order, problem); },
         .failed = [watcher_failure](Error error) { watcher_failure->store(std::move(error)); }});
    if (!watcher) {
      record_error(order_, watcher.error());
      return;
    }
    make_scanner();
    while (!order_.stop->load()) {
      if (std::optional<Error> failure = watcher_failure->copy()) {
        record_error(order_, *failure);
        return;
      }
      for (const WatchedPath& watched : queue->take(kReceiveWait)) note(watched);
      settle();
    }
  }

 private:
  void make_scanner() {
    if (!order_.engines->yara || !order_.engines->yara->rules) return;
    Result<YaraScanner> made = YaraScanner::create(order_.engines->yara->rules, kYaraScanTimeout);
    if (made) {
      scanner_.emplace(*std::move(made));
    } else {
      no_scanner_ = fmt::format("yara: {}", made.error().full_text());
    }
  }

  // A folder is walked and each regular file in it noted; a link is not followed and not noted;
  // anything else is noted as itself. Everything is reached beneath the watched folder itself.
  void note(const WatchedPath& watched) {
    if (walk_.leave_out(watched.path)) return;
    const std::optional<std::filesystem::path> relative = watched.beneath();
    if (!relative) return;
    std::filesystem::path link;
    Result<FileInfo> info = watched.root->info(*relative, &link);
    if (!link.empty() || (info && info->kind == FileKind::kSymlink)) return;
    if (!info || info->kind != FileKind::kDirectory) {
      settle_.note(watched);
      return;
    }
    if (lies_in_left_out(*watched.root, *relative)) return;
    walk_tree_beneath(*watched.root, *relative, walk_, [&](const WalkEntry& entry) {
      if (entry.kind == WalkEntryKind::kFile) settle_.note({watched.root, entry.path});
      return WalkStep::kContinue;
    });
  }

  // True when the folder `relative` beneath the watched folder `root` lies in a folder the
  // watch keeps out, or when that cannot be told.
  bool lies_in_left_out(const HeldFolder& root, const std::filesystem::path& relative) const {
    if (walk_.folders_left_out.empty()) return false;
    Result<HeldFolder> folder = root.folder(relative);
    return !folder || brackwen::lies_in_left_out(walk_, *folder);
  }

  void settle() {
    for (SettleMap::Ready& ready : settle_.take_ready()) {
      WatchedPath watched = ready.watched;
      if (settle_.look_again(std::move(ready)) == SettleMap::Verdict::kScan) scan(watched);
    }
  }

  void scan(const WatchedPath& watched) {
    const std::optional<std::filesystem::path> relative = watched.beneath();
    if (!relative || lies_in_left_out(*watched.root, relative->parent_path())) return;
    PathScan scanned = scan_path_beneath(*order_.engines, *watched.root, watched.path,
                                         scanner_ ? &*scanner_ : nullptr, kMaxScanFileBytes);
    // A link in the file's place since it settled: nothing reached through one is scanned.
    if (scanned.changed) return;
    // After a stop, the results belong to nobody: not counted, not moved, not reported.
    if (order_.stop->load()) return;
    order_.scanned->fetch_add(1);
    FileResult& result = scanned.result;
    if (scanned.scanned && no_scanner_ && !result.error) result.error = no_scanner_;
    if (result.detections.empty()) return;
    if (vault_ && !just_restored(result)) move_into_vault(result, watched.root);
    add_event(order_, event_value(result));
  }

  // A file the user has just taken out of the vault is left where it is, once.
  bool just_restored(const FileResult& result) const {
    return result.sha256 && order_.restores->take(result.path, *result.sha256);
  }

  // Moves the file the watch scanned, beneath the watched folder it was reached from.
  void move_into_vault(FileResult& result, const std::shared_ptr<const HeldFolder>& root) const {
    const ScannedFile scanned{.root = root,
                              .identity = result.identity,
                              .sha256 = result.sha256,
                              .size = result.sha256 ? std::optional(result.size) : std::nullopt};
    Result<Item> item = [&]() -> Result<Item> {
      if (!*vault_) return fail(vault_->error());
      return move_to_vault(**vault_, result.path, result.detections, scanned);
    }();
    if (item) {
      result.quarantined = item->id;
    } else {
      result.error = fmt::format("not quarantined: {}", item.error().full_text());
    }
  }

  const WatchOrder order_;
  const std::vector<std::filesystem::path> skip_;       // the data folder, as the scans skip it
  const WalkOptions walk_;                              // borrows skip_
  std::optional<Result<std::filesystem::path>> vault_;  // asked only when the job quarantines
  std::optional<YaraScanner> scanner_;
  std::optional<std::string> no_scanner_;  // why there is no scanner although there are rules
  SettleMap settle_;
};

// The thread body: no exception leaves it, and its end is always reported.
void watch_worker(WatchOrder order) {
  const std::shared_ptr<std::atomic<bool>> ended = order.ended;
  try {
    WatchWorker worker(order);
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
  WatchOrder order{.data_home = app.data_home,
                   .folders = std::move(folders),
                   .engines = std::move(engines),
                   .stop = job.stop,
                   .ended = job.ended,
                   .scanned = app.watch_scanned,
                   .events = app.watch_events,
                   .error = app.watch_error,
                   .restores = app.recent_restores,
                   .quarantine = quarantine};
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
  Result<std::optional<FileInfo>> info = file_info_if_present(folder, /*follow_links=*/true);
  if (!info) return fail(info.error().wrap("reading {}", display(folder)));
  if (!info->has_value()) return fail("{} does not exist", display(folder));
  if ((*info)->kind != FileKind::kDirectory) return fail("{} is not a folder", display(folder));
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

Status apply_watch_settings(const std::shared_ptr<App>& app, bool on, bool quarantine) {
  // The settings change before the job does: a start that waited for the signatures reads them
  // under the job's lock, so it either sees them or is stopped below.
  {
    std::lock_guard lock(app->settings.mutex);
    app->settings.value.watch_on = on;
    app->settings.value.watch_quarantine = quarantine;
  }
  save_settings(*app);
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

void restore_watch(std::shared_ptr<App> app) {
  for (int wait = 0; wait < kSignatureWaits && signatures_loading(*app); ++wait) {
    std::this_thread::sleep_for(kSignatureWaitStep);
  }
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
  (void)replace_job(*app, std::move(engines), std::move(folders), quarantine, start_job_thread);
}

Result<Json> set_watch(const std::shared_ptr<App>& app, bool on, bool quarantine) {
  return status_or_message(*app, apply_watch_settings(app, on, quarantine));
}

Result<Json> add_watch_folder(const std::shared_ptr<App>& app, std::string_view folder) {
  return status_or_message(*app, edit_watch_folder(app, std::filesystem::path(folder), true));
}

Result<Json> remove_watch_folder(const std::shared_ptr<App>& app, std::string_view folder) {
  return status_or_message(*app, edit_watch_folder(app, std::filesystem::path(folder), false));
}

}  // namespace brackwen
