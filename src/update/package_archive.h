// Reading the rule text out of a ZIP archive held in memory (libarchive).
//
// Thread-compatible: a function of its arguments.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brackwen {

// The whole content of the first entry, in archive order, whose name ends in `suffix`
// (case-sensitive), read as UTF-8 text; none when no entry does. Every entry before it is
// checked and skipped unread, and the archive's later entries are not looked at. Fails, naming
// `archive_name` and the entry, when the bytes are not a readable ZIP archive, an entry met is
// encrypted or cannot be read, the chosen entry holds more than `max_entry_bytes` bytes, or its
// text is not valid UTF-8.
Result<std::optional<std::string>> read_first_text_entry(std::string_view archive,
                                                         std::string_view suffix,
                                                         std::size_t max_entry_bytes,
                                                         std::string_view archive_name);

}  // namespace brackwen
