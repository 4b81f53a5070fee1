// The signature index file: a whole SignatureDb in a form that later starts map read-only
// and use in place. The byte layout is described in index_format.md beside this file.
//
// write_index() writes a database read from its files; open_index() maps a file, checks it
// against the fingerprint of the folder it should describe and returns a database whose
// digest sets read the mapping in place (no heap copy of any table) and whose body
// signatures are rebuilt from the body section. The compiled literal matcher is kept in a
// cache file beside the index (matcher_cache_path), so a start from the index restores it
// instead of building it; a missing or refused cache only costs a build (and is rewritten).
//
// A refused file is never changed by the reader and never crashes it: every offset and
// length taken from the file is checked against its size before it is used.
// Both functions run on the caller's thread; an opened database is immutable and may be
// read by any number of threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "clamav/coverage.h"
#include "clamav/fingerprint.h"
#include "clamav/signature_db.h"
#include "hashdb/set_ref.h"

namespace brackwen {

// Where the body section lies and what it holds.
struct BodyRef {
  uint64_t off = 0;
  uint64_t len = 0;
  uint64_t count = 0;
  std::vector<std::string> sources;
  bool operator==(const BodyRef&) const = default;
};

// Checksums of the four sections (each over its bytes and its reference in the header), so
// that damage the bounds checks cannot see (a flipped byte in a table or a name) is refused
// instead of giving wrong look-ups.
struct IndexChecks {
  uint64_t bad = 0;
  uint64_t sections = 0;
  uint64_t good = 0;
  uint64_t body = 0;
  bool operator==(const IndexChecks&) const = default;
};

// The JSON header of an index file.
struct IndexHeader {
  Fingerprint fingerprint;
  Coverage coverage;
  SetRef bad;
  SetRef sections;
  SetRef good;
  BodyRef body;
  uint64_t built_unix = 0;
  IndexChecks checks;
};

// Writes `db` to `path` (created or truncated), with `fingerprint` in its header. Fails with
// "only a database read from its files can be indexed" when a set is mapped, with the path
// (caused by the system error) when the file cannot be created, or with the system error of a
// write, the final flush or forcing the file to disk. On failure the partial file stays; the
// caller deletes it.
Status write_index(const SignatureDb& db, const Fingerprint& fingerprint,
                   const std::filesystem::path& path);

// Maps the index at `path` and checks it against `fingerprint`. Refusals, in check order:
// the system's error (open, map), "not an index file or cut short", "bad header", "header
// outside the file", "header" (caused by the JSON error), "built from other inputs", "body
// signatures outside the file", "body signatures damaged", "hash table damaged". The returned
// database's `index` is IndexUsed{path}.
Result<SignatureDb> open_index(const std::filesystem::path& path, const Fingerprint& fingerprint);

// The matcher cache beside an index: its path with ".matcher" appended.
std::filesystem::path matcher_cache_path(const std::filesystem::path& index_path);

// Writes the body set's built matcher to `path` through a sibling temporary file, forced to
// disk and renamed over whatever is there. Fails when the set has no
// matcher or a step fails; the temporary file is removed then.
Status write_matcher_cache(const BodySignatureSet& body, const std::filesystem::path& path);

// The pieces of the format, exposed for tests and tools.
Result<IndexHeader> parse_index_header_json(std::string_view bytes);
std::string index_header_to_json(const IndexHeader& header);

}  // namespace brackwen
