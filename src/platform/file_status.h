// What a path names at one moment: the object's kind, its identity (device and inode), its size,
// its permission bits and its times.
//
// A walk or a watch records the identity of each root and file it meets, so that a later step
// (a scan, a move into the vault) can tell whether what it opens is still that object, whatever
// has been renamed, replaced or turned into a link meanwhile. Two numbers, so that a long list
// of files costs little for it. The same record describes a file opened for reading
// (file_reader.h) and a path beneath a held folder (held_folder.h).
//
// Errors are the system's own (os_error.h) with no message added. Thread-safe: no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/error.h"

namespace brackwen {

enum class FileKind { kRegular, kFolder, kLink, kOther };

// Which file-system object a path named: equal identities are the same object.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;

  bool operator==(const FileIdentity&) const = default;
};

// A file time to the nanosecond, as the file system keeps it.
struct FileTime {
  int64_t seconds = 0;      // since 1970-01-01 UTC; negative before
  int64_t nanoseconds = 0;  // within the second, 0 to 999,999,999

  bool operator==(const FileTime&) const = default;

  // Nanoseconds since 1970-01-01 UTC; 0 for a time before 1970.
  unsigned __int128 since_1970_ns() const {
    if (seconds < 0) return 0;
    return static_cast<unsigned __int128>(seconds) * 1'000'000'000u +
           static_cast<unsigned __int128>(nanoseconds);
  }
};

struct FileStatus {
  FileKind kind = FileKind::kOther;
  FileIdentity identity;
  uint64_t size = 0;
  uint32_t permissions = 0;  // the permission bits (07777); no part of which file it is
  FileTime modified;         // the contents' last change
  FileTime changed;          // the last change of the contents or of the metadata
};

// The status of what `path` names; with `follow_links` a link is described by what it points to
// (and a dangling link fails), otherwise the link itself. Fails with the system's error.
Result<FileStatus> file_status(const std::filesystem::path& path, bool follow_links);

// As file_status(), but none when nothing is there to describe: the path is missing, a link
// dangles, or a link loop or a file in place of a folder stands in the way.
Result<std::optional<FileStatus>> file_status_if_present(const std::filesystem::path& path,
                                                         bool follow_links);

}  // namespace brackwen
