#include "watch/watch_loop.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "platform/file_status.h"
#include "quarantine/vault_folder.h"
#include "quarantine/vault_move.h"
#include "scan/scan_plan.h"
#include "watch/path_queue.h"
#include "watch/tree_watcher.h"

namespace brackwen {
namespace {

constexpr std::chrono::milliseconds kReceiveWait{100};

// The tree watcher's failure, handed from its thread to the loop's.
struct WatcherFailure {
  std::mutex mutex;
  std::optional<Error> error;  // guarded by mutex
};

}  // namespace

WatchWorker::WatchWorker(WatchOrder order, WatchSinks sinks)
    : order_(std::move(order)),
      sinks_(std::move(sinks)),
      // Whatever the roots, the data folder is never watched into, scanned or moved from.
      skip_(data_dir_skip_list(order_.data_home, {})),
      walk_(skip_walk_options(skip_)) {}

void WatchWorker::run() {
  // Without a vault folder the watch still reports; each detection says why it stayed.
  if (order_.quarantine) vault_ = vault_dir(order_.data_home);
  auto queue = std::make_shared<PathQueue>();
  auto watcher_failure = std::make_shared<WatcherFailure>();
  Result<std::unique_ptr<TreeWatcher>> watcher = TreeWatcher::start(
      order_.folders, skip_,
      {.changed = [queue](std::vector<WatchedPath> paths) { queue->push(std::move(paths)); },
       .problem = [problem = sinks_.problem](Error error) { problem(error); },
       .failed =
           [watcher_failure](Error error) {
             std::lock_guard lock(watcher_failure->mutex);
             watcher_failure->error = std::move(error);
           }});
  if (!watcher) {
    sinks_.problem(watcher.error());
    return;
  }
  scan_worker_.emplace(*order_.engines, ScanWorkerOptions{});
  while (!order_.stop->load()) {
    std::optional<Error> failure;
    {
      std::lock_guard lock(watcher_failure->mutex);
      failure = watcher_failure->error;
    }
    if (failure) {
      sinks_.problem(*failure);
      return;
    }
    for (const WatchedPath& watched : queue->take(kReceiveWait)) note(watched);
    if (const uint64_t found = settle(); found > 0 && sinks_.batch_found) sinks_.batch_found(found);
  }
}

// A folder is walked and each regular file in it noted; a link is not followed and not noted;
// anything else is noted as itself. Everything is reached beneath the watched folder itself.
void WatchWorker::note(const WatchedPath& watched) {
  if (walk_.leave_out(watched.path)) return;
  const std::optional<std::filesystem::path> relative = watched.beneath();
  if (!relative) return;
  std::filesystem::path link;
  Result<FileStatus> info = watched.root->status(*relative, &link);
  if (!link.empty() || (info && info->kind == FileKind::kLink)) return;
  if (!info || info->kind != FileKind::kFolder) {
    settle_.note(watched);
    return;
  }
  if (lies_in_left_out(*watched.root, *relative)) return;
  walk_tree_beneath(*watched.root, *relative, walk_, [&](const WalkEntry& entry) {
    if (entry.kind == FileKind::kRegular) settle_.note({watched.root, entry.path});
    return WalkStep::kContinue;
  });
}

// True when the folder `relative` beneath the watched folder `root` lies in a folder the watch
// keeps out, or when that cannot be told.
bool WatchWorker::lies_in_left_out(const HeldFolder& root,
                                   const std::filesystem::path& relative) const {
  if (walk_.folders_left_out.empty()) return false;
  Result<HeldFolder> folder = root.folder(relative);
  return !folder || brackwen::lies_in_left_out(walk_, *folder);
}

// Scans what has settled; answers how many of those files were reported found.
uint64_t WatchWorker::settle() {
  uint64_t found = 0;
  for (SettleMap::Ready& ready : settle_.take_ready()) {
    WatchedPath watched = ready.watched;
    if (settle_.look_again(std::move(ready)) == SettleMap::Verdict::kScan && scan(watched)) ++found;
  }
  return found;
}

// Scans one settled file; true when it was reported found.
bool WatchWorker::scan(const WatchedPath& watched) {
  const std::optional<std::filesystem::path> relative = watched.beneath();
  if (!relative || lies_in_left_out(*watched.root, relative->parent_path())) return false;
  PathScan scanned = scan_worker_->scan_beneath(*watched.root, watched.path);
  // A link in the file's place since it settled: nothing reached through one is scanned.
  if (scanned.changed) return false;
  // After a stop, the results belong to nobody: not counted, not moved, not reported.
  if (order_.stop->load()) return false;
  sinks_.scanned();
  FileResult& result = scanned.result;
  if (result.detections.empty()) return false;
  if (vault_ && !just_restored(result)) move_into_vault(result, watched.root);
  sinks_.found(result);
  return true;
}

// A file the user has just taken out of the vault is left where it is, once.
bool WatchWorker::just_restored(const FileResult& result) const {
  return result.sha256 && order_.restores->take(result.path, *result.sha256);
}

// Moves the file the watch scanned, beneath the watched folder it was reached from.
void WatchWorker::move_into_vault(FileResult& result,
                                  const std::shared_ptr<const HeldFolder>& root) const {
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

}  // namespace brackwen
