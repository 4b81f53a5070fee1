// TreeWatcher: change notices for whole folder trees, delivered on a thread of its own.
//
// The system notifies per folder, so the watcher keeps one folder watch for every folder of each
// tree. It remembers each folder by its name and the folder it lies in (a root by its whole
// path), so its memory grows with the number of folders, not with their depth. A folder created
// in (or moved into) a tree gets its watches, for itself and every folder below it, before its
// path is handed on, so a reader that walks the path it is given finds every file made before
// the watch and is told of every file made after. A folder renamed within the watched trees keeps
// its watches and reports under its new path; a folder moved out of every tree has its watches
// removed. When the system lost notices (its queue overflowed), the watches are brought up to
// date and the roots themselves are handed on, so the reader walks every tree again instead of
// missing changes silently. Folders at or below a path of the skip list are never watched or
// reported, also when a root or a new folder reaches them through a link or a second name.
//
// A root that is renamed away or deleted is no longer watched (its old tree would report under a
// path that names something else now); its path is looked at again after every wait: a folder
// there is watched afresh and handed on, a link there is not followed and is reported.
//
// Each root is held open from the moment it is watched, and every folder below it is reached
// and watched beneath it without following any link, so the trees watched are the roots' own
// even after a folder above a root has been moved or replaced by a link.
//
// The handler's `changed` receives, in the order they happened, the path named by every
// creation, change and both names of every rename (removals are not reported), each with the
// held root it lies beneath (watched_path.h); a path may name a file, a folder or something
// already gone. `problem` is told of what the watcher lives with
// and goes on: a folder left unwatched because the system's watch limit is reached, a root that
// lies in a skipped folder or has become a link. `failed` is called once when the watcher stops
// by itself (the queue unreadable); nothing is reported after it. All run on the watcher's thread
// and should return quickly; `problem` may be empty.
//
// Thread-safe to destroy from any thread but its own handler's; the destructor stops the thread
// and waits for it (at most one wait of 100 ms). Borrows nothing after start().
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/error.h"
#include "watch/watched_path.h"

namespace brackwen {

class TreeWatcher {
 public:
  struct Handler {
    std::function<void(std::vector<WatchedPath>)> changed;
    std::function<void(Error)> problem;
    std::function<void(Error)> failed;
  };

  // Watches every folder of each tree of `roots` (a root given as a link watches its target)
  // and starts the thread. A root that lies inside a skipped folder is refused ("{root} lies
  // inside {skip}; not watched") and the watch limit leaves the rest unwatched (the error names
  // fs.inotify.max_user_watches), both told to `problem`. Fails, watching nothing, with
  // "watching {root}" and the system's cause for a root that cannot be watched otherwise, or
  // with the first problem when no root is watched at all. Folders below a root that cannot be
  // read or vanish meanwhile are left out.
  static Result<std::unique_ptr<TreeWatcher>> start(std::vector<std::filesystem::path> roots,
                                                    std::vector<std::filesystem::path> skip,
                                                    Handler handler);

  TreeWatcher(const TreeWatcher&) = delete;
  TreeWatcher& operator=(const TreeWatcher&) = delete;
  ~TreeWatcher();

 private:
  struct State;
  explicit TreeWatcher(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;  // used only by thread_ once it runs
  std::jthread thread_;           // declared last: stopped and joined before state_ goes
};

}  // namespace brackwen
