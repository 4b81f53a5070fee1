/*
 * Lays a set out in the order the mapped look-ups read it: three tables, then the names.
 * write_table() passes over the entries twice, first to count them and build the prefix table that
 * must precede the records, then to write the records in stages. Both passes skip ignored entries,
 * so counts and records agree.
 */
#include "hashdb/set_section.h"

#include <vector>

#include "hashdb/coding.h"

namespace brackwen {
namespace {

constexpr std::size_t kStageBytes = 1 << 20;

template <std::size_t N>
Result<TableRef> write_table(std::span<const DigestEntry<N>> entries, IndexWriter& writer,
                             uint64_t& distinct) {
  std::vector<uint32_t> prefix(kPrefixSlots, 0);
  uint64_t count = 0;
  uint64_t runs = 0;
  const std::array<uint8_t, N>* previous = nullptr;
  // Entries must come sorted by digest: runs are counted by comparing neighbours, and a bucket
  // must be one unbroken stretch of records.
  for (const auto& entry : entries) {
    if (entry.ignored) continue;
    ++count;
    // Counts one slot ahead: a digest starting 01 02 raises slot 259, so after the running sum
    // slot 258 holds the number of records before its bucket.
    ++prefix[load_be(entry.digest.data(), 2) + 1];
    if (previous == nullptr || *previous != entry.digest) ++runs;
    previous = &entry.digest;
  }
  // Returning before the padding leaves the file untouched for an empty table.
  if (count == 0) return TableRef{};
  for (std::size_t slot = 1; slot < kPrefixSlots; ++slot) prefix[slot] += prefix[slot - 1];

  auto off = writer.pad_to_8();
  if (!off) return fail(std::move(off.error()));
  std::string stage;
  stage.reserve(kPrefixTableBytes);
  for (const uint32_t slot : prefix) append_le(stage, slot);
  if (auto written = writer.write_counted(stage); !written) return fail(std::move(written.error()));
  stage.clear();
  // The stage is emptied once it reaches kStageBytes, so it overshoots by less than one record and
  // never reallocates.
  stage.reserve(kStageBytes + N + 12);
  for (const auto& entry : entries) {
    if (entry.ignored) continue;
    stage.append(reinterpret_cast<const char*>(entry.digest.data()), N);
    append_le(stage, entry.size);
    append_le(stage, entry.name_off);
    append_le(stage, entry.name_len);
    stage.push_back(static_cast<char>(entry.source));
    stage.push_back('\0');
    if (stage.size() >= kStageBytes) {
      if (auto written = writer.write_counted(stage); !written) {
        return fail(std::move(written.error()));
      }
      stage.clear();
    }
  }
  if (auto written = writer.write_counted(stage); !written) return fail(std::move(written.error()));
  distinct += runs;
  return TableRef{*off, count};
}

}  // namespace

Result<SetRef> write_set_section(const DigestSet& set, IndexWriter& writer) {
  SetRef ref;
  auto md5 = write_table(set.md5_entries(), writer, ref.distinct);
  if (!md5) return fail(std::move(md5.error()));
  ref.md5 = *md5;
  auto sha1 = write_table(set.sha1_entries(), writer, ref.distinct);
  if (!sha1) return fail(std::move(sha1.error()));
  ref.sha1 = *sha1;
  auto sha256 = write_table(set.sha256_entries(), writer, ref.distinct);
  if (!sha256) return fail(std::move(sha256.error()));
  ref.sha256 = *sha256;
  auto names_off = writer.pad_to_8();
  if (!names_off) return fail(std::move(names_off.error()));
  ref.names_off = *names_off;
  // Names of ignored entries go out too, which keeps every record's name offset valid unchanged.
  if (auto written = writer.write_counted(set.names()); !written) {
    return fail(std::move(written.error()));
  }
  ref.names_len = set.names().size();
  ref.sources = set.sources();
  return ref;
}

}  // namespace brackwen
