// Entries of folders made, renamed and removed by their paths: a rename that never replaces
// anything, removal of a file, folders made with their missing parents, folders private to the
// user. Opening, examining and removal beneath a folder, following no link on the way, are
// held_folder.h.
//
// Errors are the system's own (os_error.h) with no message added; callers name the step and the
// file. All functions are thread-safe (they share no state).
#pragma once

#include <filesystem>

#include "base/error.h"

namespace brackwen {

// The ways rename_no_replace() moves a file. kSystemFlag asks the system for a rename that does
// not replace, and takes a new hard link where the file system refuses that (as some network and
// FUSE file systems do); kHardLink takes the hard link at once, as if the system had refused, so
// that a test reaches that way on any file system.
enum class NoReplaceRename { kSystemFlag, kHardLink };

// Renames `from` to `to` only when nothing exists at `to`, in the way `way` says; fails with the
// system's error (EEXIST's text when something does), leaving both paths as they were.
Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                         NoReplaceRename way = NoReplaceRename::kSystemFlag);

// Removes the file (or link) at `path`; a folder is refused.
Status remove_file(const std::filesystem::path& path);

// Creates the folder `path` and every missing parent with the default permissions, as
// `mkdir -p` does; a folder already there (links followed) is no failure. Fails with the
// system's error of making the first folder that could not be made: EEXIST's text when
// something other than a folder stands at one of the paths, ENOTDIR's when a file stands in
// the way above it.
Status create_folders(const std::filesystem::path& path);

// Creates `path` readable, writable and searchable by its owner only, after creating its missing
// parents with the default permissions. An existing folder is left as it is and is no failure;
// anything else already there fails.
Status create_private_folder(const std::filesystem::path& path);

}  // namespace brackwen
