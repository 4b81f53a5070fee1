#include "watch/path_queue.h"

#include <iterator>

namespace brackwen {

void PathQueue::push(std::vector<WatchedPath> paths) {
  if (paths.empty()) return;
  {
    std::lock_guard lock(mutex_);
    std::move(paths.begin(), paths.end(), std::back_inserter(paths_));
  }
  arrived_.notify_one();
}

std::vector<WatchedPath> PathQueue::take(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  arrived_.wait_for(lock, timeout, [this] { return !paths_.empty(); });
  std::vector<WatchedPath> taken(std::make_move_iterator(paths_.begin()),
                                 std::make_move_iterator(paths_.end()));
  paths_.clear();
  return taken;
}

}  // namespace brackwen
