// Program files: the running program's own file, and whether a file can be run.
//
// Both functions only read the file system; they are thread-safe.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace brackwen {

// The absolute path of the running program's file, links resolved. Fails with the system's error
// when the system cannot say.
Result<std::filesystem::path> program_file_path();

// True when `path` names a regular file (a link is followed to what it points at) that this
// process may execute; false for folders, missing files, files without execute permission and
// on any error while probing.
bool is_executable_file(const std::filesystem::path& path);

}  // namespace brackwen
