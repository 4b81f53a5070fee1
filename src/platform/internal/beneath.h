// What the Linux platform files share to reach paths beneath a held folder: the descriptor a
// HeldFolder holds, the open that follows no link on the way, and the conversion of a stat
// record into the neutral one. Internal to src/platform.
#pragma once

#include <sys/stat.h>

#include <filesystem>

#include "base/error.h"
#include "platform/file_status.h"
#include "platform/held_folder.h"

namespace brackwen::internal {

struct HeldFolderAccess {
  static int descriptor(const HeldFolder& folder) { return folder.fd_.get(); }
  // Takes `fd`, an open folder, over.
  static HeldFolder make(int fd, std::filesystem::path path, FileIdentity identity) {
    return HeldFolder(fd, std::move(path), identity);
  }
};

// Opens `relative` beneath the open folder `dir` (whose path is `dir_path`, for naming a link)
// with `flags` (O_NOFOLLOW and O_CLOEXEC added), following no link in any component: one
// openat2 call with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has it, else one
// folder at a time. An empty `relative` opens `dir` itself again. With `create_missing`, each
// missing component is made a folder first (`flags` then opens a folder). A link fails with
// ELOOP's text and sets `link` (when given) to its path, at the last component only when
// `flags` opens a folder. A ".." or an absolute `relative` fails with EXDEV's text.
Result<int> open_beneath(int dir, const std::filesystem::path& dir_path,
                         const std::filesystem::path& relative, int flags, bool create_missing,
                         std::filesystem::path* link);

inline FileIdentity identity_of(const struct stat& info) {
  return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

inline FileTime time_of(const struct timespec& time) {
  return {.seconds = static_cast<int64_t>(time.tv_sec),
          .nanoseconds = static_cast<int64_t>(time.tv_nsec)};
}

inline FileStatus status_of(const struct stat& info) {
  FileStatus status;
  if (S_ISREG(info.st_mode)) {
    status.kind = FileKind::kRegular;
  } else if (S_ISDIR(info.st_mode)) {
    status.kind = FileKind::kFolder;
  } else if (S_ISLNK(info.st_mode)) {
    status.kind = FileKind::kLink;
  }
  status.identity = identity_of(info);
  status.size = static_cast<uint64_t>(info.st_size);
  status.permissions = static_cast<uint32_t>(info.st_mode & 07777);
  status.modified = time_of(info.st_mtim);
  status.changed = time_of(info.st_ctim);
  return status;
}

}  // namespace brackwen::internal
