// One vault entry (Item) and its record file `{id}.json`.
//
// An Item says what a quarantined file was, where it lay and why it was moved. The move builds it
// once; nothing changes it afterwards. Its record is pretty JSON with the keys in declaration
// order. Reading is lenient about order and extra keys, strict about types: see parse_item_json.
// An item moved by an earlier version has no `mode`.
//
// Plain values and free functions: thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "report/detection.h"

namespace brackwen {

struct Item {
  std::string id;                       // also the stem of the item's two file names
  std::filesystem::path original_path;  // canonical absolute path where the file lay
  std::string sha256;                   // of the file's bytes, 64 lower-case hex digits
  uint64_t size = 0;                    // bytes
  std::vector<Detection> detections;    // why it was moved, in the caller's order
  uint64_t quarantined_unix = 0;        // when it was moved
  std::optional<uint32_t> mode;         // the file's permission bits (07777) when it was moved

  bool operator==(const Item&) const = default;
};

// The record text of `item`: pretty JSON (two-space indent, no final line feed), the seven keys
// in declaration order, `mode` as a number or null. `original_path` is written in its text form,
// and when that is not the path's own bytes (a name that is not UTF-8) the key
// "original_path_bytes" follows the seven with the exact bytes (see path_record.h), so any path can
// be recorded.
std::string item_to_json_text(const Item& item);

// The Item in the record text `text`: an object whose keys may stand in any order (unknown keys
// skipped, none twice), or an array of all seven values in declaration order. Every field but
// `mode` is required; nothing is checked beyond its JSON type. Fails with the JSON reader's error:
// "trailing characters at line {} column {}", "missing field `{}` at line {} column {}" (the
// record's last character), a wrong type, an "original_path_bytes" that is no path's exact form,
// or the parser's text for a malformed document. A record without "original_path_bytes" reads
// its `original_path` text as the path.
Result<Item> parse_item_json(std::string_view text);

}  // namespace brackwen
