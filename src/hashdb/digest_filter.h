// An in-memory filter over the digests of one mapped table: it answers "surely absent" for most
// digests the table does not hold, so that a look-up that misses does not fault in (and keep
// resident) the pages of the mapped table and the kernel's read-around of them.
//
// Two bits per digest in a bit array of at least 16 bits per record: about 1.4 % of absent
// digests still go to the table. Digests are uniformly spread, so their own bytes serve as the
// hash. There are no false negatives: every record of the table is in the filter.
//
// Immutable once built; any number of threads may read it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "hashdb/mapped_index.h"
#include "hashdb/set_ref.h"

namespace brackwen {

class DigestFilter {
 public:
  // A filter that holds everything (no table, or one not built).
  DigestFilter() = default;

  // The filter of the `table.count` records of `digest_bytes` + 12 bytes each in `index`, read
  // in parallel pieces whose pages are released after use. REQUIRES: the table lies inside the
  // mapping (MappedSet::open checked it) and `digest_bytes` >= 8.
  static DigestFilter over_table(const MappedIndex& index, const TableRef& table,
                                 std::size_t digest_bytes);

  // False only when the table surely does not hold `digest`.
  bool may_hold(std::span<const uint8_t> digest) const;

  std::size_t heap_bytes() const { return words_.size() * sizeof(uint64_t); }

 private:
  std::vector<uint64_t> words_;  // empty: holds everything
  uint64_t mask_ = 0;            // bit count - 1
};

}  // namespace brackwen
