// WatchedPath: a path the folder watch was told of, with the watched folder it lies beneath.
//
// The watch names what changed by the path of its watched folder joined with the names below
// it. Once a folder on the way to the watched folder has been moved or replaced by a link, that
// text leads somewhere else; so every path travels with the watched folder itself, held open
// since it was watched, and the watch reaches what a path names only beneath that folder,
// following no link (held_folder.h). A plain value; the held folder is shared, read-only.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/held_folder.h"

namespace brackwen {

struct WatchedPath {
  std::shared_ptr<const HeldFolder> root;  // the watched folder the path lies beneath
  std::filesystem::path path;              // at or below root->path()

  // The path beneath the root; none when it does not lie there.
  std::optional<std::filesystem::path> beneath() const { return path_below(root->path(), path); }
};

}  // namespace brackwen
