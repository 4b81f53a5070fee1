// PathQueue: the unbounded queue of changed paths between the tree watcher's thread and the
// watch worker.
//
// Any number of threads may push; one reader takes. Nothing is ever dropped: paths wait here
// while the worker scans. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <vector>

#include "watch/watched_path.h"

namespace brackwen {

class PathQueue {
 public:
  // Appends `paths` in order and wakes the reader.
  void push(std::vector<WatchedPath> paths);

  // Waits at most `timeout` for a path; then takes it and every path already waiting, without
  // waiting again. Empty when none came in time.
  std::vector<WatchedPath> take(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<WatchedPath> paths_;  // guarded by mutex_
};

}  // namespace brackwen
