// Paths in the program's own JSON records.
//
// Every path a record holds is stored by one of the forms below, all kept here so that a record
// never writes a path by hand. They agree for every path whose bytes are UTF-8 without a "\x"
// escape of their own (the text is the path itself); they differ only for other names:
//
// - Exact (exact_path, put_exact_path, read_path): the key holds the path's text form
//   (path_text in utf8.h). When that text is not the path's own bytes, the key "{key}_bytes"
//   holds the path's exact bytes as lower-case hexadecimal digits, so that the record gives back
//   the very path. A record without that key, as every record of an ordinary name and every
//   record written before the key existed, reads its text as the path. The vault's items and the
//   scan report file keep their paths so.
// - UTF-8 (Utf8PathCodec, paths_to_value): the key holds the path's bytes, and a path that is
//   not UTF-8 is refused when written. The scan's results, the settings and the scan plan.
// - Text (TextPathCodec): the key holds the path's text form alone, read back with
//   path_from_text: for lists of paths that the page also sends back as text (the watch's
//   folders in the settings).
// - Display (DisplayPathCodec): the key holds the path's display form, lossy UTF-8, for a path
//   that is only shown (the folders a report left out).
//
// Free functions and codecs without state: thread-safe.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/record_fields.h"
#include "base/record_reader.h"
#include "base/utf8.h"

namespace brackwen {

// Adds "{key}_bytes" to `object` when the text form of `path` is not its own bytes; the caller
// writes the text form under `key` itself, where the record's field order puts it.
void put_exact_path(Json& object, std::string_view key, const std::filesystem::path& path);

// The path a record holds under `key`: the bytes under "{key}_bytes" when that key is there,
// else the text under `key`. Fails as RecordReader::text() does for `key`, and with "invalid
// value for `{key}_bytes`, expected the hexadecimal digits of a path" when the exact form is
// not a text of an even number of hexadecimal digits, or holds a NUL byte.
Result<std::filesystem::path> read_path(const RecordReader& fields, std::string_view key);

// A required path field of the exact form: its text under its key, in the record's field
// order, and its "{key}_bytes", when needed, after all the record's fields.
template <typename RecordT>
struct ExactPathField {
  using Record = RecordT;
  static constexpr bool kWriteMayFail = false;

  std::string_view key;
  std::filesystem::path Record::*member;

  Status read(const RecordReader& reader, Record& record) const {
    auto path = read_path(reader, key);
    if (!path) return fail(std::move(path.error()));
    record.*member = std::move(*path);
    return {};
  }
  Status write(const Record& record, Json& object) const {
    object[key] = path_text(record.*member);
    return {};
  }
  void write_after_fields(const Record& record, Json& object) const {
    put_exact_path(object, key, record.*member);
  }
};

template <typename Record>
constexpr ExactPathField<Record> exact_path(std::string_view key,
                                            std::filesystem::path Record::*member) {
  return {key, member};
}

// A path of the UTF-8 form: written as its bytes, or refused with "path contains invalid UTF-8
// characters"; read from a text.
struct Utf8PathCodec {
  using Value = std::filesystem::path;
  static Result<std::filesystem::path> read(const Json& value, std::string_view key);
  static Result<Json> write(const std::filesystem::path& path);
};

// A path of the text form: written as path_text, read with path_from_text.
struct TextPathCodec {
  using Value = std::filesystem::path;
  static Result<std::filesystem::path> read(const Json& value, std::string_view key);
  static Json write(const std::filesystem::path& path);
};

// A path of the display form: written lossy (display in utf8.h), read from a text.
struct DisplayPathCodec {
  using Value = std::filesystem::path;
  static Result<std::filesystem::path> read(const Json& value, std::string_view key);
  static Json write(const std::filesystem::path& path);
};

// The list of `paths` in the UTF-8 form; fails as Utf8PathCodec::write on the first refused.
Result<Json> paths_to_value(const std::vector<std::filesystem::path>& paths);

}  // namespace brackwen
