// Where one digest set lies in an index file: its three tables, its names blob, its sources.
//
// Plain values, copied freely. Written into the index header by the writer and read back from
// it; the file layout they describe is in src/clamav/index_format.md.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brackwen {

// One table of records: the position of its prefix table and its number of records.
struct TableRef {
  uint64_t off = 0;
  uint64_t count = 0;
  bool operator==(const TableRef&) const = default;
};

struct SetRef {
  TableRef md5;
  TableRef sha1;
  TableRef sha256;
  uint64_t names_off = 0;
  uint64_t names_len = 0;
  std::vector<std::string> sources;
  uint64_t distinct = 0;  // distinct digests among the written records, summed over the tables
  bool operator==(const SetRef&) const = default;
};

// The prefix table before each table's records: 65,537 u32 slots.
inline constexpr uint64_t kPrefixSlots = 65'537;
inline constexpr uint64_t kPrefixTableBytes = kPrefixSlots * 4;  // 262,148

}  // namespace brackwen
