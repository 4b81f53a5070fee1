// Which file-system object a path named at one moment: its device and inode.
//
// A walk or a watch records the identity of each root and file it meets, so that a later step
// (a scan, a move into the vault) can tell whether what it opens is still that object, whatever
// has been renamed, replaced or turned into a link meanwhile. Two numbers, so that a long list
// of files costs little for it.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/error.h"

namespace brackwen {

struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;

  bool operator==(const FileIdentity&) const = default;
};

// The identity of what `path` names, links followed; the system's error when it cannot be
// examined.
Result<FileIdentity> file_identity(const std::filesystem::path& path);

}  // namespace brackwen
