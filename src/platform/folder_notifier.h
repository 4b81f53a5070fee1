// Change notices for single folders: one watch per folder, read in batches.
//
// A FolderNotifier owns one kernel notification queue. Each folder added gets a watch number;
// every notice names the watch it came from and, for an entry inside that folder, the entry's
// name. Only what the folder watch uses is reported: entries created, changed (contents, size,
// attributes, times, permissions), renamed out of or into a folder, the watched folder itself
// renamed, a watch gone (its folder deleted or the watch removed), and the loss of notices when
// the kernel's queue overflowed.
// Removals of entries are not reported.
//
// Move-only; thread-compatible: one thread at a time may use it (the tree watcher's own thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/descriptor.h"
#include "platform/held_folder.h"

namespace brackwen {

struct FolderNotice {
  enum class Kind : uint8_t {
    kCreated,    // `name` was created in the folder
    kChanged,    // `name` (or the folder itself, when `name` is empty) changed
    kMovedOut,   // `name` was renamed away from the folder
    kMovedIn,    // `name` was renamed into the folder
    kMovedAway,  // the watched folder itself was renamed (`name` is empty)
    kWatchGone,  // the watch ended: its folder was deleted or the watch was removed
    kOverflow,   // notices were lost; `watch` is -1
  };
  Kind kind = Kind::kChanged;
  int watch = -1;
  std::string name;        // the entry's name inside the folder; empty for the folder itself
  bool is_folder = false;  // the entry is a folder
  uint32_t cookie = 0;     // the same for the two halves of one rename; 0 otherwise
};

class FolderNotifier {
 public:
  // A notifier with no watch yet. Fails with "starting the folder-change notifier" caused by
  // the system's error (for instance when the user's limit of notifiers is reached).
  static Result<FolderNotifier> create();

  // Starts watching the held folder `folder` (its own entries, not those below them) and
  // returns its watch number; a folder already watched gives its existing number. The folder
  // watched is the one held, whatever its path names now; only on a system without
  // /proc/self/fd is it watched by its path, a link there followed when `follow_link`. Fails
  // with "watching {}" caused by the system's error; when the system's limit on watches is
  // reached, the error says "too many folders to watch: the system allows {} (raise
  // fs.inotify.max_user_watches)", with the limit that was reached (the smaller of the system's
  // and the user namespace's), and its os_code() is the system's ENOSPC.
  Result<int> add(const HeldFolder& folder, bool follow_link);

  // Stops the watch `watch`; a kWatchGone notice for it follows. Unknown numbers are ignored.
  void remove(int watch);

  // Waits at most `timeout` for a notice, then returns every notice waiting, in the order they
  // happened; empty when none came. Fails with the system's error when the queue cannot be read.
  Result<std::vector<FolderNotice>> wait(std::chrono::milliseconds timeout);

 private:
  explicit FolderNotifier(int fd) : fd_(fd) {}

  Descriptor fd_;
};

// True when `error` (from FolderNotifier::add) says that the system's limit on watches is
// reached, as opposed to a folder that cannot be watched: told by its number, ENOSPC, which
// add() gives no other failure.
bool is_watch_limit_error(const Error& error);

}  // namespace brackwen
