// What the Linux platform files share to reach paths beneath a held folder: the descriptor a
// HeldFolder holds, the open that follows no link on the way, and the conversions of a stat
// record into the neutral records. Internal to src/platform.
#pragma once

#include <sys/stat.h>

#include <filesystem>

#include "base/error.h"
#include "platform/file_info.h"
#include "platform/file_ops.h"
#include "platform/held_folder.h"

namespace brackwen::internal {

struct HeldFolderAccess {
  static int descriptor(const HeldFolder& folder) { return folder.fd_; }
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

inline FileStamp stamp_of(const struct stat& info) {
  FileStamp stamp;
  if (S_ISREG(info.st_mode)) {
    stamp.type = FileType::kRegular;
  } else if (S_ISDIR(info.st_mode)) {
    stamp.type = FileType::kDirectory;
  } else if (S_ISLNK(info.st_mode)) {
    stamp.type = FileType::kSymlink;
  }
  stamp.device = static_cast<uint64_t>(info.st_dev);
  stamp.inode = static_cast<uint64_t>(info.st_ino);
  stamp.size = static_cast<uint64_t>(info.st_size);
  stamp.permissions = static_cast<uint32_t>(info.st_mode & 07777);
  return stamp;
}

inline FileInfo info_of(const struct stat& info) {
  FileInfo result;
  if (S_ISREG(info.st_mode)) {
    result.kind = FileKind::kRegular;
  } else if (S_ISDIR(info.st_mode)) {
    result.kind = FileKind::kDirectory;
  } else if (S_ISLNK(info.st_mode)) {
    result.kind = FileKind::kSymlink;
  }
  result.size = static_cast<uint64_t>(info.st_size);
  if (info.st_mtim.tv_sec >= 0) {
    result.mtime_ns = static_cast<unsigned __int128>(info.st_mtim.tv_sec) * 1'000'000'000u +
                      static_cast<unsigned __int128>(info.st_mtim.tv_nsec);
  }
  return result;
}

}  // namespace brackwen::internal
