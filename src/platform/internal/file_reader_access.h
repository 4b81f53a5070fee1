// The descriptor a FileReader holds, for the Linux platform files that act on an opened file
// beyond reading it (a mapping, a lock, a copy made by the kernel). Internal to src/platform.
#pragma once

#include <utility>

#include "platform/file_reader.h"

namespace brackwen::internal {

struct FileReaderAccess {
  static int descriptor(const FileReader& reader) { return reader.fd_; }
  // Takes the descriptor over from `reader`, which then holds none; the caller closes it.
  static int release(FileReader& reader) { return std::exchange(reader.fd_, -1); }
};

}  // namespace brackwen::internal
