/*
 * Builds sorted tables of digests from hexadecimal text and answers look-ups by binary search, or
 * hands them to the mapped form when there is one. New entries go unsorted behind the sorted part
 * of their table, with the name appended to one shared blob and referred to by offset and length.
 * finalize_set() must run before a look-up or a count of distinct digests, as both rely on equal
 * digests being adjacent. Ignoring names only flags entries, so order and offsets stay as they
 * are.
 */
#include "hashdb/digest_set.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "base/hex.h"
#include "base/utf8.h"
#include "hashdb/coding.h"

namespace brackwen {
namespace {

constexpr uint64_t kMaxNamesBytes = 0xFFFFFFFFull;  // name_off is 32-bit

// Hexadecimal digit values by byte, 0xFF for every byte that is not a digit: one look-up per
// digit on the load's hot path.
constexpr std::array<uint8_t, 256> kHexValue = [] {
  std::array<uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = hex_digit_value(static_cast<char>(c)).value_or(0xFF);
  return table;
}();

// REQUIRES: `hex` holds at least 2 * N characters; the caller's switch on the length ensures it.
// On a bad digit `out` is left partly written.
template <std::size_t N>
bool decode_hex(std::string_view hex, std::array<uint8_t, N>& out) {
  for (std::size_t i = 0; i < N; ++i) {
    const uint8_t high = kHexValue[static_cast<uint8_t>(hex[2 * i])];
    const uint8_t low = kHexValue[static_cast<uint8_t>(hex[2 * i + 1])];
    // Digits are at most 15 and the marker for other bytes is 0xFF, so one comparison of the
    // combined bits covers both characters.
    if ((high | low) > 15) return false;
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

// Unsigned byte order of two digests, compared eight bytes at a time.
template <std::size_t N>
bool digest_less(const std::array<uint8_t, N>& a, const std::array<uint8_t, N>& b) {
  std::size_t i = 0;
  for (; i + 8 <= N; i += 8) {
    const uint64_t x = load_be(a.data() + i, 8);
    const uint64_t y = load_be(b.data() + i, 8);
    if (x != y) return x < y;
  }
  // The tail is 4 bytes for a 20-byte digest; for 16 and 32 bytes it is empty, both numbers are 0
  // and the digests compare as equal.
  const uint64_t x = load_be(a.data() + i, N - i);
  const uint64_t y = load_be(b.data() + i, N - i);
  return x < y;
}

template <std::size_t N>
struct EntryLess {
  bool operator()(const DigestEntry<N>& a, const DigestEntry<N>& b) const {
    return digest_less(a.digest, b.digest);
  }
};

// Sorts the entries after `sorted_prefix` and merges them into the sorted prefix, so that a
// set loaded from many files is not sorted whole again after each one.
template <std::size_t N>
void sort_table(std::vector<DigestEntry<N>>& table, std::size_t sorted_prefix) {
  const auto middle = table.begin() + static_cast<std::ptrdiff_t>(sorted_prefix);
  tbb::parallel_sort(middle, table.end(), EntryLess<N>{});
  // A merge is needed only when the smallest new digest is below the largest old one; otherwise
  // the two runs already stand in order. The merge keeps old entries ahead of new ones with the
  // same digest.
  if (sorted_prefix > 0 && middle != table.end() && EntryLess<N>{}(*middle, *std::prev(middle))) {
    std::inplace_merge(table.begin(), middle, table.end(), EntryLess<N>{});
  }
}

// Counts runs of equal digests, so the table must be sorted. Ignored entries are skipped without
// ending a run: A, A ignored, A, B gives 2.
template <std::size_t N>
uint64_t count_runs(const std::vector<DigestEntry<N>>& table) {
  uint64_t runs = 0;
  const std::array<uint8_t, N>* previous = nullptr;
  for (const auto& entry : table) {
    if (entry.ignored) continue;
    if (previous == nullptr || *previous != entry.digest) ++runs;
    previous = &entry.digest;
  }
  return runs;
}

}  // namespace

bool DigestSet::insert_digest(std::string_view hex, std::optional<uint64_t> size,
                              std::string_view name, uint8_t source) {
  hex = trim_unicode_space(hex);
  const uint32_t stored_size =
      size.has_value() && *size < kAnySize ? static_cast<uint32_t>(*size) : kAnySize;
  // Cut before the length is stored, so that it fits the 16 bits of name_len.
  name = truncate_utf8(name, kMaxDigestNameBytes);
  if (names_.size() + name.size() > kMaxNamesBytes) return false;
  const auto name_off = static_cast<uint32_t>(names_.size());
  const auto name_len = static_cast<uint16_t>(name.size());
  auto append = [&](auto& table) {
    // The entry is decoded in place and taken back on a bad digit; the name is appended only after
    // success, so a refused digest leaves no bytes in the blob.
    auto& entry = table.emplace_back();
    if (!decode_hex(hex, entry.digest)) {
      table.pop_back();
      return false;
    }
    entry.size = stored_size;
    entry.name_off = name_off;
    entry.name_len = name_len;
    entry.source = source;
    entry.ignored = 0;
    names_.append(name);
    return true;
  };
  switch (hex.size()) {
    case 32:
      return append(md5_);
    case 40:
      return append(sha1_);
    case 64:
      return append(sha256_);
    default:
      return false;
  }
}

uint8_t DigestSet::intern_source(std::string_view name) {
  auto found = std::find(sources_.begin(), sources_.end(), name);
  if (found == sources_.end()) {
    sources_.emplace_back(name);
    found = std::prev(sources_.end());
  }
  // Later sources are still listed but share the last index: position 299 is returned as 255, and
  // its entries are then reported under the name at 255.
  return static_cast<uint8_t>(std::min<std::ptrdiff_t>(found - sources_.begin(), 255));
}

void DigestSet::finalize_set() {
  sort_table(md5_, sorted_counts_[0]);
  sort_table(sha1_, sorted_counts_[1]);
  sort_table(sha256_, sorted_counts_[2]);
  // The next call sorts only what lies beyond these counts, so they may be set only once the
  // tables are sorted.
  sorted_counts_ = {md5_.size(), sha1_.size(), sha256_.size()};
  // Spare room is released when it is worth a copy (more than an eighth of what is held).
  auto trim = [](auto& container) {
    // With 900 used of 1000, the spare 100 is within 900 / 8 = 112 and is kept; with 800 used, 200
    // exceeds 100 and is released.
    if (container.capacity() - container.size() > container.size() / 8) container.shrink_to_fit();
  };
  trim(md5_);
  trim(sha1_);
  trim(sha256_);
  trim(names_);
  recount_distinct();
}

void DigestSet::recount_distinct() {
  distinct_ = count_runs(md5_) + count_runs(sha1_) + count_runs(sha256_);
}

void DigestSet::reserve_more(std::size_t md5, std::size_t sha1, std::size_t sha256,
                             std::size_t name_bytes) {
  // A reserve that throws leaves its container's contents as they were; the reserves after it are
  // skipped.
  try {
    md5_.reserve(md5_.size() + md5);
    sha1_.reserve(sha1_.size() + sha1);
    sha256_.reserve(sha256_.size() + sha256);
    names_.reserve(names_.size() + name_bytes);
  } catch (const std::exception&) {
    // Only a hint: a size that cannot be reserved (a lying header, little memory) is dropped.
  }
}

bool DigestSet::append_set(DigestSet&& part) {
  // Checked before anything is changed, so a refusal leaves both sets as they were.
  if (names_.size() + part.names_.size() > kMaxNamesBytes) return false;
  const auto base = static_cast<uint32_t>(names_.size());
  auto append = [base](auto& into, auto& from) {
    const std::size_t first = into.size();
    into.insert(into.end(), from.begin(), from.end());
    // Offsets in `part` count from the start of its own blob: with 100 bytes already here, offset
    // 7 becomes 107. Source indexes are kept as they are.
    for (std::size_t i = first; i < into.size(); ++i) into[i].name_off += base;
  };
  append(md5_, part.md5_);
  append(sha1_, part.sha1_);
  append(sha256_, part.sha256_);
  names_.append(part.names_);
  return true;
}

std::map<std::string, uint64_t> DigestSet::apply_ignore_to_set(const NameSet& ignored) {
  std::map<std::string, uint64_t> marked;
  if (ignored.empty()) return marked;
  // Names whose length no ignored name has are passed over without hashing them.
  std::vector<bool> ignored_lengths(kMaxDigestNameBytes + 1, false);
  for (const auto& name : ignored) {
    if (name.size() <= kMaxDigestNameBytes) ignored_lengths[name.size()] = true;
  }
  std::array<std::atomic<uint64_t>, 256> per_source{};
  auto mark = [&](auto& table) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, table.size(), 1 << 14),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        // Counting locally and adding once per range keeps the threads from
                        // contending for the shared counters at each marked entry.
                        std::array<uint64_t, 256> local{};
                        for (std::size_t i = range.begin(); i != range.end(); ++i) {
                          auto& entry = table[i];
                          if (entry.ignored || !ignored_lengths[entry.name_len]) continue;
                          const std::string_view name(names_.data() + entry.name_off,
                                                      entry.name_len);
                          if (ignored.find(name) == ignored.end()) continue;
                          entry.ignored = 1;
                          ++local[entry.source];
                        }
                        for (std::size_t k = 0; k < local.size(); ++k) {
                          if (local[k] > 0) per_source[k] += local[k];
                        }
                      });
  };
  mark(md5_);
  mark(sha1_);
  mark(sha256_);
  for (std::size_t k = 0; k < per_source.size(); ++k) {
    if (per_source[k] > 0)
      marked[std::string(source_name(static_cast<uint8_t>(k)))] += per_source[k];
  }
  // A digest whose entries are now all ignored no longer counts.
  recount_distinct();
  return marked;
}

Result<DigestSet> DigestSet::from_mapping(std::shared_ptr<const MappedIndex> index, SetRef ref) {
  auto mapped = MappedSet::open(std::move(index), std::move(ref));
  if (!mapped) return fail(std::move(mapped.error()));
  DigestSet set;
  // The in-memory tables stay empty; look-ups test mapped_ first and do not reach them.
  set.mapped_ = std::move(*mapped);
  return set;
}

// REQUIRES: `table` is sorted. The search finds the first entry with the digest, and the walk from
// there covers the whole run, as entries with one digest may differ in size and name.
template <std::size_t N>
void DigestSet::lookup_in_memory(const std::vector<DigestEntry<N>>& table,
                                 std::span<const uint8_t, N> digest, uint64_t size,
                                 std::vector<DigestHit>& hits) const {
  DigestEntry<N> wanted{};
  std::copy(digest.begin(), digest.end(), wanted.digest.begin());
  auto it = std::lower_bound(table.begin(), table.end(), wanted, EntryLess<N>{});
  for (; it != table.end() && it->digest == wanted.digest; ++it) {
    if (it->ignored) continue;
    if (it->size != kAnySize && it->size != size) continue;
    hits.push_back(
        {std::string_view(names_.data() + it->name_off, it->name_len), source_name(it->source)});
  }
}

void DigestSet::lookup_md5(std::span<const uint8_t, 16> digest, uint64_t size,
                           std::vector<DigestHit>& hits) const {
  if (mapped_) {
    mapped_->lookup_md5(digest, size, hits);
  } else {
    lookup_in_memory(md5_, digest, size, hits);
  }
}

void DigestSet::lookup_sha1(std::span<const uint8_t, 20> digest, uint64_t size,
                            std::vector<DigestHit>& hits) const {
  if (mapped_) {
    mapped_->lookup_sha1(digest, size, hits);
  } else {
    lookup_in_memory(sha1_, digest, size, hits);
  }
}

void DigestSet::lookup_sha256(std::span<const uint8_t, 32> digest, uint64_t size,
                              std::vector<DigestHit>& hits) const {
  if (mapped_) {
    mapped_->lookup_sha256(digest, size, hits);
  } else {
    lookup_in_memory(sha256_, digest, size, hits);
  }
}

std::string_view DigestSet::source_name(uint8_t source) const {
  return source < sources_.size() ? std::string_view(sources_[source]) : std::string_view("?");
}

uint64_t DigestSet::heap_bytes() const {
  if (mapped_) return mapped_->heap_bytes();
  return md5_.size() * sizeof(Md5Entry) + sha1_.size() * sizeof(Sha1Entry) +
         sha256_.size() * sizeof(Sha256Entry) + names_.size();
}

}  // namespace brackwen
