// Whole-file reads and writes.
//
// Errors are the system's own (see os_error.h) with no message added: callers say which step
// failed ("reading {}", "writing {}"). A sibling written for a replace-by-rename is always made
// new: whatever stands at its name (a file left by an earlier failure, a link, a second name of
// another file) is removed first, never opened or followed, so the write cannot land anywhere
// but in the file that is renamed into place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/limits.h"

namespace brackwen {

// The whole contents of the file at `path`.
Result<std::string> read_file(const std::filesystem::path& path);

// As read_file, for the files of the data folder that the program reads whole: a file that
// holds more than `max_bytes` (kMaxDataFileBytes unless the file has a bound of its own, see
// base/limits.h) is refused with EFBIG's text, having been read at most one block past the
// limit (a file that grows while it is read is refused too).
Result<std::string> read_data_file(const std::filesystem::path& path,
                                   uint64_t max_bytes = kMaxDataFileBytes);

// Whether `error` is read_data_file's refusal of a file over the limit, for a caller that
// treats such a file as damaged rather than unreadable.
bool is_over_data_file_limit(const Error& error);

// Creates or truncates the file at `path` and writes `contents` to it. A file made new is
// readable and writable by its owner only, as is every file made by the functions below.
Status write_file(const std::filesystem::path& path, std::string_view contents);

// Writes `contents` to the sibling `temporary`, made new, forces it to disk and renames it over
// `path`, so that readers see either the old or the new file, never a part. A folder at
// `temporary` fails the call. On failure the temporary file is removed and `path` is left as it
// was.
Status replace_file(const std::filesystem::path& path, const std::filesystem::path& temporary,
                    std::string_view contents);

// As replace_file, with the contents of the regular file at `source` (links followed), copied
// from file to file without passing through the caller's memory.
Status replace_file_with_copy(const std::filesystem::path& path,
                              const std::filesystem::path& temporary,
                              const std::filesystem::path& source);

// Forces the file's contents, or a folder's entries, to disk.
Status sync_path(const std::filesystem::path& path);

}  // namespace brackwen
