// WatchWorker: the folder watch's loop, which one watch job runs on its own thread.
//
// It watches the trees of its folder list (the data folder is never watched into, scanned or
// moved from, whatever path or link leads there), waits until each created or changed file has
// settled (SettleMap), scans it with the engine set it was given, and, for a file with a
// detection, optionally moves it into the vault. What it finds and what goes wrong leave through
// the sinks; the loop keeps no state of the job's owner. A stopped loop ends within one cycle
// (100 ms plus the scans in progress), and whatever it still scans is neither counted nor
// reported.
//
// Thread-compatible: one thread runs a worker; the sinks are called on that thread, and from the
// tree watcher's own thread for `problem`.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/dir_walk.h"
#include "report/scan_report.h"
#include "scan/scan_engines.h"
#include "scan/scan_worker.h"
#include "watch/recent_restores.h"
#include "watch/settle_map.h"
#include "watch/watched_path.h"

namespace brackwen {

// What a worker runs with; copied when the job's thread is created.
struct WatchOrder {
  std::filesystem::path data_home;
  std::vector<std::filesystem::path> folders;     // the trees watched
  std::shared_ptr<const ScanEngines> engines;     // never null
  std::shared_ptr<const std::atomic<bool>> stop;  // the stop request, never null
  std::shared_ptr<RecentRestores> restores;       // files a vault restore just wrote back
  bool quarantine = false;                        // move detections into the vault
};

// Where a worker's outcomes go. Each is called with no lock of the worker held.
struct WatchSinks {
  // A failure that ends the loop, or a problem it lives with (a folder the system's watch limit
  // leaves unwatched, a root that became a link or lies in the data folder).
  std::function<void(const Error&)> problem;
  // One file scanned (counted only while the loop is not stopped).
  std::function<void()> scanned;
  // A scanned file with a detection, after the vault step.
  std::function<void(const FileResult&)> found;
  // After the files of one settle step were scanned, when `found` was called for any of them:
  // how many. One call per batch of files that settled together.
  std::function<void(uint64_t)> batch_found;
};

class WatchWorker {
 public:
  WatchWorker(WatchOrder order, WatchSinks sinks);

  // Runs the loop on the calling thread until the stop request is set, or until the watch
  // fails (its error then goes to `problem` first). Exceptions of the engine or the system pass
  // through to the caller.
  void run();

 private:
  void note(const WatchedPath& watched);
  bool lies_in_left_out(const HeldFolder& root, const std::filesystem::path& relative) const;
  uint64_t settle();
  bool scan(const WatchedPath& watched);
  bool just_restored(const FileResult& result) const;
  void move_into_vault(FileResult& result, const std::shared_ptr<const HeldFolder>& root) const;

  const WatchOrder order_;
  const WatchSinks sinks_;
  const std::vector<std::filesystem::path> skip_;       // the data folder, as the scans skip it
  const WalkOptions walk_;                              // borrows skip_
  std::optional<Result<std::filesystem::path>> vault_;  // asked only when the job quarantines
  std::optional<ScanWorker> scan_worker_;               // made once the tree watcher runs
  SettleMap settle_;
};

}  // namespace brackwen
