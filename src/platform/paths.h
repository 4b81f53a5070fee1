// Canonical paths, path containment and the order of paths.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace brackwen {

// The fully resolved absolute form of `path`, links resolved, as the file system gives it.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// canonical_path(), or `path` unchanged when it cannot be resolved.
std::filesystem::path canonical_or_same(const std::filesystem::path& path);

// The longest path, in bytes, that the system accepts for a file or folder.
size_t max_path_bytes();

// True when the components of `outer` are a leading run of those of `path`; a path lies
// inside itself. Compares the paths as given, without touching the file system.
bool path_is_inside(const std::filesystem::path& path, const std::filesystem::path& outer);

// Orders two path texts as std::filesystem::path orders the paths made of them (a path without
// a root directory first, then name by name, a trailing separator adding an empty name), without
// making either path: negative, zero or positive. Texts that differ only in repeated separators
// compare equal. Touches no file.
int compare_path_texts(std::string_view a, std::string_view b);

}  // namespace brackwen
