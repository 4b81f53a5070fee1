// The records of a digest set: one table entry, as the index file stores it, and one look-up
// result. Shared by the in-memory set (digest_set.h), the mapped set (mapped_set.h) and the
// index writer (set_section.h).
//
// Plain values, copied freely.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace brackwen {

// The stored size that matches an object of any size.
inline constexpr uint32_t kAnySize = 0xFFFFFFFF;

// Names longer than this are cut (the width of name_len).
inline constexpr std::size_t kMaxDigestNameBytes = 65'535;

// One entry of a table: the record layout of the index file, 28, 32 or 44 bytes.
template <std::size_t N>
struct DigestEntry {
  std::array<uint8_t, N> digest;
  uint32_t size;      // kAnySize: any size
  uint32_t name_off;  // offset of the name in the set's names blob
  uint16_t name_len;
  uint8_t source;   // index into the set's sources
  uint8_t ignored;  // 1: on the ignore list, never reported
};
using Md5Entry = DigestEntry<16>;
using Sha1Entry = DigestEntry<20>;
using Sha256Entry = DigestEntry<32>;
static_assert(sizeof(Md5Entry) == 28 && sizeof(Sha1Entry) == 32 && sizeof(Sha256Entry) == 44);

// One look-up result: views into the set that produced it.
struct DigestHit {
  std::string_view name;
  std::string_view source;
  bool operator==(const DigestHit&) const = default;
};

}  // namespace brackwen
