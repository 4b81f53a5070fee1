// A recursive walk of a folder tree that never follows links below its root.
//
// The walk reports every entry it meets to a visitor, depth first, the root first: regular
// files, folders, links (never entered, never resolved) and other kinds (devices, FIFOs,
// sockets), each with its kind and identity as lstat gives them; a regular file's may be
// taken from its folder entry instead, where that folder's entries agree with lstat. A folder that
// cannot be opened or read is reported as an error entry and the walk goes on with the next one, so
// one unreadable folder never hides the rest of the tree. A folder that can be read but not
// entered (no search permission) reports its regular files and links from its entries, each
// reported with its type as the entry gives it, and its other entries as errors. The root alone
// is followed when it is a link, so a root given as a link to a folder is walked like that
// folder. Every entry is examined, and every folder opened, beneath the descriptor of the
// folder that holds it, so a tree deeper than the longest whole path the system takes is walked
// all the same. However deep the tree, a walk holds one folder open at a time, and its memory
// grows with the names still to visit.
//
// walk_tree is reentrant; the visitor runs on the caller's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "platform/file_status.h"
#include "platform/held_folder.h"

namespace brackwen {

// True when `folder` itself, or any folder that holds it up to the file system's root, is one of
// `folders`, wherever the held folder lies now. Every folder on the way up is recognised by
// identity, so no link, second name or mount can hide that a folder lies in one of them. Fails
// with the system's error when a folder above it cannot be examined.
Result<bool> lies_within(const HeldFolder& folder, std::span<const FileIdentity> folders);

// One entry the walk met: a file-system object, or an error entry (`error` set) for what it
// could not examine or read.
struct WalkEntry {
  std::filesystem::path path;
  FileKind kind = FileKind::kOther;  // kOther for an error entry
  // The object the walk saw (not for an error entry), so that a later open can tell whether
  // the path still names it.
  FileIdentity identity;
  // True only for a root that is a link: the walk followed it, and so may an open of it.
  bool followed_link = false;
  // For an error entry: the system's error, and whether it means that the path does not exist
  // (a missing root, or an entry removed while the walk ran).
  std::optional<Error> error;
  bool not_found = false;
};

enum class WalkStep { kContinue, kStop };

struct WalkOptions {
  // Entries for which this answers true are neither reported nor entered. Unset: none.
  std::function<bool(const std::filesystem::path&)> leave_out;
  // Folders never reported or entered, recognised by identity whatever path reaches them.
  std::vector<FileIdentity> folders_left_out;
  // A folder on another file system than the folder holding it is reported and entered only
  // when this answers true for its device number (FileIdentity::device). Unset: every one.
  std::function<bool(uint64_t device)> enters_file_system;
};

// Walk options that keep out everything at or below the paths of `skip`, also when reached
// through another path (folders recognised by identity). `skip` must outlive the options.
WalkOptions skip_walk_options(const std::vector<std::filesystem::path>& skip);

// True when the held `folder` is, or lies in, a folder that `options` leaves out by identity,
// wherever it lies now and whatever second name reaches it, or when that cannot be told.
bool lies_in_left_out(const WalkOptions& options, const HeldFolder& folder);

// Walks `root` and calls `visit` for each entry; returns false when the visitor stopped the
// walk, true when it ran to its end.
bool walk_tree(const std::filesystem::path& root, const WalkOptions& options,
               const std::function<WalkStep(const WalkEntry&)>& visit);

// Walks `relative` beneath the held folder `top` as walk_tree() walks a root, reaching every
// entry from `top` without following any link, at `relative` itself too (a link there is
// reported as a link, not walked; a link on the way to it is an error entry with ELOOP's text).
// Paths are reported as `top.path()` joined with the entry's path beneath `top`.
bool walk_tree_beneath(const HeldFolder& top, const std::filesystem::path& relative,
                       const WalkOptions& options,
                       const std::function<WalkStep(const WalkEntry&)>& visit);

}  // namespace brackwen
