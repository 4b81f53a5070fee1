// File metadata, and the few whole-file operations that need more than std::filesystem gives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/error.h"

namespace brackwen {

enum class FileKind { kRegular, kDirectory, kSymlink, kOther };

struct FileInfo {
  FileKind kind = FileKind::kOther;
  uint64_t size = 0;
  // Last modification time in nanoseconds since 1970-01-01 UTC; 0 for a time before 1970.
  unsigned __int128 mtime_ns = 0;
};

// The metadata of `path`; with `follow_links` a link is described by what it points to (and a
// dangling link fails), otherwise the link itself. Fails with the system's error.
Result<FileInfo> file_info(const std::filesystem::path& path, bool follow_links);

// As file_info(), but none when nothing is there to describe: the path is missing, a link
// dangles, or a link loop or a file in place of a folder stands in the way.
Result<std::optional<FileInfo>> file_info_if_present(const std::filesystem::path& path,
                                                      bool follow_links);

// The ways rename_no_replace() moves a file. kSystemFlag asks the system for a rename that does
// not replace, and takes a new hard link where the file system refuses that (as some network and
// FUSE file systems do); kHardLink takes the hard link at once, as if the system had refused, so
// that a test reaches that way on any file system.
enum class NoReplaceRename { kSystemFlag, kHardLink };

// Renames `from` to `to` only when nothing exists at `to`, in the way `way` says; fails with the
// system's error (EEXIST's text when something does), leaving both paths as they were.
Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                         NoReplaceRename way = NoReplaceRename::kSystemFlag);

// The calling process's id.
uint64_t current_process_id();

// Whether a process with the id `id` exists (also one of another user), for telling a
// temporary file named by its writer's id from one whose writer has ended.
bool process_runs(uint64_t id);

}  // namespace brackwen
