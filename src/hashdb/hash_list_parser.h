// Reading hash-list text into an in-memory DigestSet: ClamAV's hash lines (.hdb, .hsb, .mdb,
// .msb, .fp, .sfp) and the program's own lists of digests.
//
// Each line becomes at most one entry; a line that cannot be loaded is counted as bad and
// parsing goes on, so nothing here fails as a whole. Every load call registers its source in
// the set first and finalizes the set at the end (DigestSet::finalize_set). Long texts are
// parsed in parallel pieces whose entries are appended in line order: the set is the one a
// front-to-back parse gives.
//
// Thread-compatible: one call at a time fills a given set.
#pragma once

#include <cstdint>
#include <string_view>

#include "hashdb/byte_stream.h"
#include "hashdb/digest_set.h"

namespace brackwen {

// What one load call took in: lines loaded and lines refused as malformed.
struct LoadCounts {
  uint64_t loaded = 0;
  uint64_t bad = 0;
  bool operator==(const LoadCounts&) const = default;
};

// Capacity hint ahead of loading `text_bytes` of ClamAV hash lines: n / 55 + 64 entries in the
// SHA-256 table (`wide`) or the MD5 table, n * 2 / 5 bytes of names (see
// DigestSet::reserve_more).
void reserve_for_hash_text(DigestSet& set, uint64_t text_bytes, bool wide);

// ClamAV hash-list lines read from `stream` in blocks of at most 16 MiB (a longer line grows
// the block). With `size_first` the fields are size, digest, name; otherwise digest, size,
// name. A read error ends the stream quietly: the lines before it stay loaded.
LoadCounts load_hash_stream(DigestSet& set, ByteStream& stream, std::string_view source,
                            bool size_first);

// The same lines from text held in memory.
LoadCounts load_hash_text(DigestSet& set, std::string_view text, std::string_view source,
                          bool size_first);

// The program's own hash-list lines: a digest, then optionally a name (pieces split at white
// space, ',' and ';', quotes stripped); `default_name` when there is none.
LoadCounts load_hash_list(DigestSet& set, std::string_view text, std::string_view source,
                          std::string_view default_name);

}  // namespace brackwen
