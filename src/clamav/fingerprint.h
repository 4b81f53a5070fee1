// Fingerprint: what a ClamAV database folder held when it was read. It names the index file
// written from that reading and is stored inside it, so an index is used only for the exact
// inputs (and the exact program and index revision) it was built from.
//
// Plain values, thread-compatible.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"

namespace brackwen {

// The revision of the index format and its reader; part of every fingerprint.
inline constexpr uint32_t kIndexRevision = 3;

struct InputFile {
  std::string name;  // the file's name within the folder (lossy UTF-8)
  uint64_t size = 0;
  unsigned __int128 mtime_ns = 0;   // nanoseconds since 1970; 0 before 1970
  std::optional<uint64_t> version;  // a container's header version; none otherwise
  bool operator==(const InputFile&) const = default;
};

struct Fingerprint {
  uint32_t revision = kIndexRevision;
  std::string app;  // the program's version
  bool pua = false;
  std::string dir;               // the folder's canonical path (lossy UTF-8)
  std::vector<InputFile> files;  // sorted by name (UTF-8 bytes)
  bool operator==(const Fingerprint&) const = default;
};

// Describes the folder: canonical path, then every container (.cvd, .cld) and every signature
// file of a loadable kind (PUA kinds always included) with size, modification time and, for
// containers, the header version. Metadata follows links; an entry that vanished or is a
// dangling link meanwhile, or is not a regular file, is left out as the loader leaves it out.
// Fails with the folder's path (caused by the system error) when it cannot be made canonical,
// and with the system error when it cannot be listed.
Result<Fingerprint> fingerprint_database_dir(const std::filesystem::path& dir, bool pua);

// "clamav-{8 hex digits of SHA-256(dir)}-{16 hex digits of SHA-256(fingerprint JSON)}.bwx".
std::string index_file_name(const Fingerprint& fingerprint);

// "clamav-{8 hex digits of SHA-256(dir)}-": the start of every index file name of the folder.
std::string index_name_prefix(const Fingerprint& fingerprint);

// The fingerprint as a JSON value. `mtime_ns` is held as a text of decimal digits here;
// write_index_json() turns it into a plain JSON number when the text is written.
Json fingerprint_to_value(const Fingerprint& fingerprint);

// Compact JSON text of a value built with fingerprint_to_value() (alone or inside a header):
// every "mtime_ns" text becomes a plain decimal number.
std::string write_index_json(const Json& value);

// Reads a fingerprint back from a value parsed by parse_index_json(). Every key is required
// except `version` of an input file, which may be missing or null.
Result<Fingerprint> fingerprint_from_value(const Json& value);

// Parses index JSON strictly (duplicate keys and trailing text refused); integers too large
// for 64 bits are kept exactly (as binary values holding their digits) so that `mtime_ns`
// reads back in full 128 bits.
Result<Json> parse_index_json(std::string_view text);

// True when both fingerprints are equal field by field (see the reader's check order).
bool same_inputs(const Fingerprint& a, const Fingerprint& b);

}  // namespace brackwen
