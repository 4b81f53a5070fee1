// Whole paths of any length. The system refuses a path of PATH_MAX bytes or more in a single
// call (ENAMETOOLONG), however short each of its names; a folder tree can be much deeper than
// that. A long path is therefore reached a piece at a time: cut at separators into pieces
// shorter than PATH_MAX, each opened beneath the folder the piece before it opened. A path
// shorter than PATH_MAX takes the single call, as before. Internal to src/platform.
#pragma once

#include <sys/stat.h>

#include <string>

namespace brackwen::internal {

// Opens one piece of a path, `piece` (a zero-terminated path shorter than PATH_MAX, relative
// to `at` unless it is absolute), with `flags`; -1 with errno set when it fails. Every piece but
// the last is opened with O_PATH | O_DIRECTORY | O_CLOEXEC.
using OpenPiece = int (*)(int at, const char* piece, int flags, const void* context);

// Opens `path` from `dir` (AT_FDCWD: the current folder) with `flags` through `open_piece`,
// in one call when it is shorter than PATH_MAX, else a piece at a time. Returns the descriptor,
// or -1 with errno set. Thread-safe.
int open_path(int dir, const std::string& path, int flags, OpenPiece open_piece,
              const void* context = nullptr);

// open_path() with openat: links are followed as the one call would follow them (with
// O_NOFOLLOW in `flags`, not at the last component).
int open_path(int dir, const std::string& path, int flags);

// stat (`follow_link`) or lstat of `path`, of any length; 0, or -1 with errno set.
int stat_path(const std::string& path, struct stat& info, bool follow_link);

}  // namespace brackwen::internal
