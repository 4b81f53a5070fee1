// Canonical paths and path containment.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace brackwen {

// The fully resolved absolute form of `path`, links resolved, as the file system gives it.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// canonical_path(), or `path` unchanged when it cannot be resolved.
std::filesystem::path canonical_or_same(const std::filesystem::path& path);

// True when the components of `outer` are a leading run of those of `path`; a path lies
// inside itself. Compares the paths as given, without touching the file system.
bool path_is_inside(const std::filesystem::path& path, const std::filesystem::path& outer);

}  // namespace brackwen
