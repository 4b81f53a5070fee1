// Paths in the program's own JSON records, kept exact.
//
// A record holds a path under its key as text, the path's text form (path_text in utf8.h), which
// for every UTF-8 name is the path itself. When that text is not the path's own bytes (a name
// that is not UTF-8, or one that holds a "\x" escape of its own), the key "{key}_bytes" holds
// the path's exact bytes as lower-case hexadecimal digits, so that the record gives back the
// very path. A record without that key, as every record of an ordinary name and every record
// written before the key existed, reads its text as the path, exactly as before.
//
// Free functions without state: thread-safe.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/record_reader.h"

namespace brackwen {

// Adds "{key}_bytes" to `object` when the text form of `path` is not its own bytes; the caller
// writes the text form under `key` itself, where the record's field order puts it.
void put_exact_path(Json& object, std::string_view key, const std::filesystem::path& path);

// The path a record holds under `key`: the bytes under "{key}_bytes" when that key is there,
// else the text under `key`. Fails as RecordReader::text() does for `key`, and with "invalid
// value for `{key}_bytes`, expected the hexadecimal digits of a path" when the exact form is
// not a text of an even number of hexadecimal digits, or holds a NUL byte.
Result<std::filesystem::path> read_path(const RecordReader& fields, std::string_view key);

}  // namespace brackwen
