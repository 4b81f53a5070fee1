// Unsigned addition that stops at the largest value instead of wrapping: offsets and counts
// taken from signature files may be anything up to 2^64 - 1.
#pragma once

#include <cstdint>
#include <limits>

namespace brackwen::ndb_internal {

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

}  // namespace brackwen::ndb_internal
