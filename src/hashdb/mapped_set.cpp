/*
 * Checks a stored set's extents once, then answers digest look-ups by searching the mapped file
 * directly. open() validates the tables and the names range, builds one filter per table and takes
 * over the mapping. A look-up asks its filter first; only a possible hit goes on to
 * lookup_mapped_table(), which narrows the table to a bucket by two prefix slots, binary searches
 * it and walks the run of equal digests.
 */
#include "hashdb/mapped_set.h"

#include <cstring>

#include "base/utf8.h"
#include "hashdb/coding.h"

namespace brackwen {
namespace {

// off + prefix table + count * record_size, or none when it overflows 64 bits.
std::optional<uint64_t> table_end(const TableRef& table, uint64_t record_size) {
  uint64_t records = 0;
  uint64_t end = 0;
  if (__builtin_mul_overflow(table.count, record_size, &records)) return std::nullopt;
  if (__builtin_add_overflow(table.off, kPrefixTableBytes, &end)) return std::nullopt;
  if (__builtin_add_overflow(end, records, &end)) return std::nullopt;
  return end;
}

bool table_fits(const MappedIndex& index, const TableRef& table, uint64_t record_size) {
  const auto end = table_end(table, record_size);
  if (!end || *end > index.size()) return false;
  // The last prefix slot is the running total of all buckets, so it must equal the record count.
  // Reading it is in bounds only because the extent was checked first.
  return load_le<uint32_t>(index.bytes().data() + table.off + kPrefixTableBytes - 4) == table.count;
}

constexpr std::string_view kUnknown = "?";

}  // namespace

Result<MappedSet> MappedSet::open(std::shared_ptr<const MappedIndex> index, SetRef ref) {
  // A record is the digest plus 12 bytes: size (4), name offset (4), name length (2), source (1)
  // and one byte the look-up does not read.
  const std::pair<const TableRef*, uint64_t> tables[] = {
      {&ref.md5, 16 + 12}, {&ref.sha1, 20 + 12}, {&ref.sha256, 32 + 12}};
  for (const auto& [table, record_size] : tables) {
    if (table->count > 0 && !table_fits(*index, *table, record_size)) {
      return fail("table out of bounds or its last prefix slot is not its count");
    }
  }
  uint64_t names_end = 0;
  if (__builtin_add_overflow(ref.names_off, ref.names_len, &names_end) ||
      names_end > index->size()) {
    return fail("names outside the file");
  }
  MappedSet set;
  // The order fixes the indexes the look-ups use. The filters must be built before `index` is
  // moved from below, which leaves it null.
  set.filters_ = {DigestFilter::over_table(*index, ref.md5, 16),
                  DigestFilter::over_table(*index, ref.sha1, 20),
                  DigestFilter::over_table(*index, ref.sha256, 32)};
  set.index_ = std::move(index);
  set.ref_ = std::move(ref);
  return set;
}

void MappedSet::lookup_md5(std::span<const uint8_t, 16> digest, uint64_t size,
                           std::vector<DigestHit>& hits) const {
  // A positive answer is only a hint; the table search compares whole digests and decides.
  if (filters_[0].may_hold(digest)) {
    lookup_mapped_table(*index_, ref_, ref_.md5, digest, size, hits);
  }
}

void MappedSet::lookup_sha1(std::span<const uint8_t, 20> digest, uint64_t size,
                            std::vector<DigestHit>& hits) const {
  if (filters_[1].may_hold(digest)) {
    lookup_mapped_table(*index_, ref_, ref_.sha1, digest, size, hits);
  }
}

void MappedSet::lookup_sha256(std::span<const uint8_t, 32> digest, uint64_t size,
                              std::vector<DigestHit>& hits) const {
  if (filters_[2].may_hold(digest)) {
    lookup_mapped_table(*index_, ref_, ref_.sha256, digest, size, hits);
  }
}

uint64_t MappedSet::heap_bytes() const {
  uint64_t total = 0;
  for (const auto& source : ref_.sources) total += source.size() + 24;
  return total;
}

void lookup_mapped_table(const MappedIndex& mapping, const SetRef& set, const TableRef& table,
                         std::span<const uint8_t> digest, uint64_t size,
                         std::vector<DigestHit>& hits) {
  if (table.count == 0 || digest.size() < 2) return;
  const uint64_t record_size = digest.size() + 12;
  const auto end = table_end(table, record_size);
  if (!end || *end > mapping.size()) return;
  const std::byte* base = mapping.bytes().data();
  const std::byte* prefix = base + table.off;
  const std::byte* records = prefix + kPrefixTableBytes;
  const uint64_t p = load_be(digest.data(), 2);
  // Slot p is the bucket's first record and slot p + 1 its end. A digest starting 01 02 gives p =
  // 258, so the slots at bytes 1032 and 1036 are read.
  uint64_t low = load_le<uint32_t>(prefix + 4 * p);
  // open() compares only the last slot with the count, so an inner slot may hold any value. The
  // clamp keeps record reads inside the table, and a `low` above `high` makes the bucket empty.
  const uint64_t high = std::min<uint64_t>(load_le<uint32_t>(prefix + 4 * (p + 1)), table.count);
  // Look-ups come from scans of many files and land anywhere in a table of hundreds of MB: the
  // pages each one read are dropped again, so they never add up to a resident copy.
  const uint64_t bucket_at = table.off + kPrefixTableBytes + std::min(low, high) * record_size;
  // Worked out before the search, which moves `low`.
  const uint64_t bucket_bytes = (high > low ? high - low : 0) * record_size;
  mapping.release_around(table.off + 4 * p, 8);
  // Lower bound of the digest inside the bucket.
  uint64_t count = high > low ? high - low : 0;
  // With records 10 to 13 and the first match at 12: middle 12 is not less, leaving 2; middle 11
  // is less, so `low` becomes 12 and the count 0.
  while (count > 0) {
    const uint64_t step = count / 2;
    const uint64_t middle = low + step;
    if (std::memcmp(records + middle * record_size, digest.data(), digest.size()) < 0) {
      low = middle + 1;
      count -= step + 1;
    } else {
      count = step;
    }
  }
  // Equal digests are neighbours, so the walk starts at the first one and ends at the first
  // difference.
  for (uint64_t i = low; i < high; ++i) {
    const std::byte* record = records + i * record_size;
    if (std::memcmp(record, digest.data(), digest.size()) != 0) break;
    const std::byte* fields = record + digest.size();
    const uint32_t entry_size = load_le<uint32_t>(fields);
    // Entry sizes have 32 bits, so a file of 4 GiB or more can match only entries of any size.
    if (entry_size != kAnySize && entry_size != size) continue;
    const uint32_t name_off = load_le<uint32_t>(fields + 4);
    const uint16_t name_len = load_le<uint16_t>(fields + 8);
    const uint8_t source = static_cast<uint8_t>(fields[10]);
    std::string_view name = kUnknown;
    uint64_t name_at = 0;
    // Widened to 64 bits, the sum cannot wrap: offset 100 and length 20 against 110 bytes of names
    // leaves "?".
    if (uint64_t{name_off} + name_len <= set.names_len &&
        !__builtin_add_overflow(set.names_off, uint64_t{name_off}, &name_at) &&
        name_at + name_len <= mapping.size()) {
      const std::string_view text(reinterpret_cast<const char*>(base + name_at), name_len);
      if (is_valid_utf8(text)) name = text;
      mapping.release_around(name_at, name_len);
    }
    const std::string_view source_name =
        source < set.sources.size() ? std::string_view(set.sources[source]) : kUnknown;
    hits.push_back({name, source_name});
  }
  mapping.release_around(bucket_at, bucket_bytes);
}

}  // namespace brackwen
