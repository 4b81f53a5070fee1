// MappedSet: the mapped form of a digest set, its three tables read in place from an index file.
//
// open() checks where the set lies in the mapping before anything is read; look-ups then read
// the records straight from the mapping (the file layout is in src/clamav/index_format.md) and
// never copy a table onto the heap. A mapped set holds no ignored entries: the index writer
// leaves them out.
//
// Thread safety: immutable once opened; any number of threads may look it up at once. DigestHit
// views point into the mapping and stay valid while the set lives.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "hashdb/digest_entry.h"
#include "hashdb/digest_filter.h"
#include "hashdb/mapped_index.h"
#include "hashdb/set_ref.h"

namespace brackwen {

class MappedSet {
 public:
  // The set described by `ref` inside `index`. Fails (with a short text naming the check) when
  // a table with records reaches past the mapping, its extent overflows, its last prefix slot
  // differs from its count, or the names blob reaches past the mapping. A table whose count is
  // 0 is not checked.
  static Result<MappedSet> open(std::shared_ptr<const MappedIndex> index, SetRef ref);

  // As DigestSet's look-ups: appends every entry that matches the digest and `size` to `hits`,
  // in table order. A filter per table answers most misses without reading the mapping.
  void lookup_md5(std::span<const uint8_t, 16> digest, uint64_t size,
                  std::vector<DigestHit>& hits) const;
  void lookup_sha1(std::span<const uint8_t, 20> digest, uint64_t size,
                   std::vector<DigestHit>& hits) const;
  void lookup_sha256(std::span<const uint8_t, 32> digest, uint64_t size,
                     std::vector<DigestHit>& hits) const;

  // Whether the index file was found cut short since it was mapped: look-ups read zeros from
  // then on (or from some point of a look-up on) and may have missed entries.
  bool damaged() const { return index_->damaged(); }

  // Where the set lies in the index file: its tables, its source names, its distinct digests.
  const SetRef& ref() const { return ref_; }

  // Each source name plus 24 bytes: the mapped tables take no heap.
  uint64_t heap_bytes() const;

 private:
  MappedSet() = default;

  std::shared_ptr<const MappedIndex> index_;
  SetRef ref_;
  std::array<DigestFilter, 3> filters_;  // MD5, SHA-1, SHA-256
};

// Finds the matches of `digest` (its length picks the record size: digest length + 12) in one
// mapped table of `set`, appending a DigestHit per match. Nothing is found when the table is
// empty, the digest is shorter than 2 bytes or the table's extent would leave the mapping. A
// name outside the names blob or not valid UTF-8, or a source past the source list, reads "?".
// The pages of the mapping the look-up read are released from resident memory afterwards, so
// look-ups from a scan of many files never add up to a resident copy of the table.
// REQUIRES: `mapping` holds `table` as validated by MappedSet::open.
void lookup_mapped_table(const MappedIndex& mapping, const SetRef& set, const TableRef& table,
                         std::span<const uint8_t> digest, uint64_t size,
                         std::vector<DigestHit>& hits);

}  // namespace brackwen
