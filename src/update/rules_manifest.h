// The record of the installed YARA Forge rule package: yara-forge.json in the rules folder
// (the data folder's DataFolder::rules()), beside the package's rules.
//
// The file is one JSON object with the ten keys in declaration order, two-space indent, no final
// line feed; it is replaced by rename, so a reader sees the old or the new record whole. Reading
// also accepts the ten values as an array in declaration order. Functions of their arguments and
// the file system; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_fwd.h"

namespace brackwen {

struct Manifest {
  std::string release;  // the release tag
  std::string sha256;   // GitHub's digest text for the package, after "sha256:"
  uint64_t fetched_unix = 0;
  uint64_t checked_unix = 0;
  uint64_t rules_in_package = 0;
  uint64_t rules_kept = 0;
  uint64_t dropped_no_license = 0;
  uint64_t dropped_other_license = 0;
  uint64_t dropped_not_compiling = 0;
  std::map<std::string, uint64_t> kept_by_license;  // keys in byte order

  bool operator==(const Manifest&) const = default;
};

// The longest release tag the program takes. YARA Forge names its releases by date
// ("20241103").
inline constexpr std::size_t kMaxReleaseTagBytes = 64;

// Whether `tag` is a release tag the program takes: 1 to kMaxReleaseTagBytes bytes, each a
// printable ASCII character other than space, as Git tag names are. The tag is shown in the
// update log and in every update status answer, so a tag that could break a line there or
// grow every answer is never stored.
bool is_release_tag(std::string_view tag);

// The JSON object with the ten keys in declaration order.
Json manifest_to_value(const Manifest& manifest);

// The record in `text`: an object with all ten keys (others ignored) or an array of the ten
// values; counts must be non-negative integers that fit 64 bits. Fails with the reader's error.
Result<Manifest> parse_manifest_json(std::string_view text);

// The stored record; none when yara-forge.json is missing, unreadable or does not parse, or
// when its release is not a release tag (is_release_tag).
std::optional<Manifest> read_manifest(const std::filesystem::path& rules_dir);

// Writes yara-forge.json through yara-forge.json.part and a rename; creates no folder. Fails with
// the system's error; the .part file of a failed write is removed.
Status write_manifest(const std::filesystem::path& rules_dir, const Manifest& manifest);

}  // namespace brackwen
