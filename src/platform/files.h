// Whole-file reads and writes.
//
// Errors are the system's own (see os_error.h) with no message added: callers say which step
// failed ("reading {}", "writing {}").
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brackwen {

// The whole contents of the file at `path`.
Result<std::string> read_file(const std::filesystem::path& path);

// Creates or truncates the file at `path` and writes `contents` to it.
Status write_file(const std::filesystem::path& path, std::string_view contents);

// Writes `contents` to the sibling `temporary`, forces it to disk and renames it over `path`,
// so that readers see either the old or the new file, never a part. On failure the temporary
// file is removed and `path` is left as it was.
Status replace_file(const std::filesystem::path& path, const std::filesystem::path& temporary,
                    std::string_view contents);

// Forces the file's contents, or a folder's entries, to disk.
Status sync_path(const std::filesystem::path& path);

}  // namespace brackwen
