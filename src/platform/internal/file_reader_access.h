// The descriptor a FileReader holds, for the Linux platform files that act on an opened file
// beyond reading it (a mapping, a lock, a copy made by the kernel). Internal to src/platform.
#pragma once

#include "platform/file_reader.h"

namespace brackwen::internal {

struct FileReaderAccess {
  static int descriptor(const FileReader& reader) { return reader.fd_.get(); }
  // Takes the descriptor over from `reader`, which then holds none; the caller closes it.
  static int release(FileReader& reader) { return reader.fd_.release(); }
};

}  // namespace brackwen::internal
