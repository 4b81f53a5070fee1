// An exclusive lock on one file, for callers that must act on a file one at a time.
//
// The lock is advisory: it keeps out only the callers that take it too. It belongs to the file
// opened, not to its name, and goes when the lock is dropped or its process ends, so a crash
// never leaves a file locked. A caller that waited while the holder removed the file, or put
// another in its place, is told so instead of acting on a name that now means something else.
//
// FileLock is move-only and thread-compatible. Two FileLocks on one file exclude each other also
// within one process, so threads of one program may use it to take turns.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "platform/descriptor.h"

namespace brackwen {

class FileLock {
 public:
  // Opens the regular file at `path` (links followed, never blocking on a FIFO) and waits until
  // this caller alone holds its lock. Returns none when, by then, `path` no longer names the file
  // locked: the holder before removed or replaced it. Fails with the system's error when the file
  // cannot be opened or locked: EISDIR's text for a folder, EINVAL's for anything else that is no
  // regular file.
  static Result<std::optional<FileLock>> acquire(const std::filesystem::path& path);

  // As acquire, without waiting: none also when another caller holds the lock now.
  static Result<std::optional<FileLock>> try_acquire(const std::filesystem::path& path);

  // Creates the file `path` (mode 0600) holding `contents`, already locked when its name
  // appears, so that no one ever finds it unlocked while this caller lives. None when
  // something, a link included, is there already.
  static Result<std::optional<FileLock>> create_new(const std::filesystem::path& path,
                                                    std::string_view contents = {});

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  static Result<std::optional<FileLock>> lock(const std::filesystem::path& path, bool wait);

  // The locked file, open only here: closing this descriptor, when the lock is dropped, lets go
  // of the lock.
  Descriptor fd_;
};

// Takes the lock of the regular file at `path` (created with mode 0600 when missing; a link is
// not followed) without waiting, and holds it for the rest of this process's life: it goes when
// the process ends, however it ends, and no child inherits it. Returns false when another holder
// has it. Fails with the system's error when the file cannot be opened or locked (ELOOP's text
// for a link, EISDIR's for a folder, EINVAL's for anything else that is no regular file).
Result<bool> hold_lock_until_exit(const std::filesystem::path& path);

}  // namespace brackwen
