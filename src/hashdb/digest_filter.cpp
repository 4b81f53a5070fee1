#include "hashdb/digest_filter.h"

#include <atomic>
#include <bit>
#include <cstring>

namespace brackwen {
namespace {

constexpr uint64_t kBitsPerRecord = 16;
// Each worker holds one piece of the table resident while it reads it: 1.8 to 2.9 MB here, so
// that a start on many cores does not briefly map much of the table.
constexpr uint64_t kPieceRecords = 1 << 16;

// The two bit positions of a digest: its bytes 2..9 and its last eight bytes. The first two
// bytes are left out, as they pick the table's bucket and so vary least within a table.
std::pair<uint64_t, uint64_t> bit_positions(const uint8_t* digest, std::size_t length,
                                            uint64_t mask) {
  uint64_t first = 0;
  uint64_t second = 0;
  std::memcpy(&first, digest + 2, sizeof first);
  std::memcpy(&second, digest + length - sizeof second, sizeof second);
  return {first & mask, std::rotr(second, 17) & mask};
}

}  // namespace

DigestFilter DigestFilter::over_table(const MappedIndex& index, const TableRef& table,
                                      std::size_t digest_bytes) {
  DigestFilter filter;
  if (table.count == 0) return filter;
  const uint64_t bits = std::bit_ceil(std::max<uint64_t>(table.count * kBitsPerRecord, 64));
  filter.mask_ = bits - 1;
  filter.words_.assign(bits / 64, 0);
  const uint64_t record_size = digest_bytes + 12;
  const uint64_t records_at = table.off + kPrefixTableBytes;
  index.visit_pieces(records_at, records_at + table.count * record_size,
                     kPieceRecords * record_size, [&](uint64_t at, uint64_t length) {
                       const auto* bytes = reinterpret_cast<const uint8_t*>(index.bytes().data());
                       for (uint64_t offset = at; offset < at + length; offset += record_size) {
                         const auto [a, b] =
                             bit_positions(bytes + offset, digest_bytes, filter.mask_);
                         std::atomic_ref(filter.words_[a / 64])
                             .fetch_or(uint64_t{1} << (a % 64), std::memory_order_relaxed);
                         std::atomic_ref(filter.words_[b / 64])
                             .fetch_or(uint64_t{1} << (b % 64), std::memory_order_relaxed);
                       }
                     });
  return filter;
}

bool DigestFilter::may_hold(std::span<const uint8_t> digest) const {
  if (words_.empty() || digest.size() < 10) return true;
  const auto [a, b] = bit_positions(digest.data(), digest.size(), mask_);
  return (words_[a / 64] >> (a % 64) & 1) != 0 && (words_[b / 64] >> (b % 64) & 1) != 0;
}

}  // namespace brackwen
