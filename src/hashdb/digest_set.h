// DigestSet: file or section digests, each with a detection name, looked up by digest and size.
//
// A set has two forms. The in-memory form is built by the loaders below: three growable tables
// (MD5, SHA-1, SHA-256) of fixed-size entries, one blob holding every name, and a list of the
// source files the entries came from. The mapped form reads the same records in place from an
// index file (see from_mapping and src/clamav/index_format.md); it is read-only and holds no
// ignored entries. Look-ups work on both forms and never copy a table onto the heap.
//
// After every load call the tables are sorted by digest (unsigned byte order); entries with
// equal digests are adjacent. Names are cut to 65,535 bytes at a UTF-8 character boundary.
// Only 256 source indexes exist: the 256th and every later source share index 255.
//
// Thread safety: a set is built by one thread; once built it is immutable and any number of
// threads may look it up at once. DigestHit views point into the set (or its mapping) and stay
// valid while the set lives.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/name_set.h"
#include "hashdb/byte_stream.h"
#include "hashdb/digest_filter.h"
#include "hashdb/mapped_index.h"
#include "hashdb/set_ref.h"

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
  uint8_t source;     // index into the set's sources
  uint8_t ignored;    // 1: on the ignore list, never reported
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

// What one load call took in: lines loaded and lines refused as malformed.
struct LoadCounts {
  uint64_t loaded = 0;
  uint64_t bad = 0;
  bool operator==(const LoadCounts&) const = default;
};

class DigestSet {
 public:
  // An empty in-memory set.
  DigestSet() = default;

  // The mapped form over the set described by `ref` inside `index`. Fails (with a short text
  // naming the check) when a table with records reaches past the mapping, its extent
  // overflows, its last prefix slot differs from its count, or the names blob reaches past the
  // mapping. A table whose count is 0 is not checked.
  static Result<DigestSet> from_mapping(std::shared_ptr<const MappedIndex> index, SetRef ref);

  DigestSet(DigestSet&&) noexcept = default;
  DigestSet& operator=(DigestSet&&) noexcept = default;
  DigestSet(const DigestSet&) = delete;
  DigestSet& operator=(const DigestSet&) = delete;

  bool is_mapped() const { return mapped_ != nullptr; }

  // Whether the index file of a mapped set was found cut short since it was mapped: its
  // look-ups read zeros from then on (or from some point of a look-up on) and may have missed
  // entries. Always false for the in-memory form.
  bool damaged() const { return mapped_ != nullptr && mapped_->damaged(); }

  // ---- Building (in-memory form only; REQUIRES: !is_mapped()) ----

  // Adds one entry. `hex` (trimmed of white space) must be 32, 40 or 64 hexadecimal digits; a
  // size of none or of 0xFFFFFFFF or more is stored as any size. Returns false, adding nothing,
  // when the digest is not acceptable or the names blob would pass 4 GiB. The set is unsorted
  // until finalize_set().
  bool insert_digest(std::string_view hex, std::optional<uint64_t> size, std::string_view name,
                     uint8_t source);

  // The index of `name` in the source list, added when new; capped at 255.
  uint8_t intern_source(std::string_view name);

  // Capacity hint ahead of loading `text_bytes` of text: n / 55 + 64 entries in the SHA-256
  // table (`wide`) or the MD5 table, n * 2 / 5 bytes of names. A failed allocation is ignored
  // (the hint is dropped, the load goes on and grows as needed).
  void reserve_for_text(uint64_t text_bytes, bool wide);

  // Sorts each table by digest, releases spare capacity (when more than an eighth is spare)
  // and recounts distinct digests.
  void finalize_set();

  // ClamAV hash-list lines read from `stream` in blocks of at most 16 MiB (a longer line
  // grows the block). With
  // `size_first` the fields are size, digest, name; otherwise digest, size, name. A read error
  // ends the stream quietly: the lines before it stay loaded. Finalizes the set.
  LoadCounts load_hash_stream(ByteStream& stream, std::string_view source, bool size_first);

  // The same lines from text held in memory. Finalizes the set.
  LoadCounts load_hash_text(std::string_view text, std::string_view source, bool size_first);

  // The program's own hash-list lines: a digest, then optionally a name (pieces split at white
  // space, ',' and ';', quotes stripped); `default_name` when there is none. Finalizes the set.
  LoadCounts load_hash_list(std::string_view text, std::string_view source,
                            std::string_view default_name);

  // Marks every entry whose name is in `ignored`; returns per source name how many it marked.
  // An empty `ignored` changes nothing. Recounts distinct digests.
  std::map<std::string, uint64_t> apply_ignore_to_set(const NameSet& ignored);

  // ---- Reading (both forms) ----

  // Append every entry that matches the digest and `size` to `hits`, in table order. An entry
  // matches when it is not ignored and its size is any size or equals `size`.
  void lookup_md5(std::span<const uint8_t, 16> digest, uint64_t size,
                  std::vector<DigestHit>& hits) const;
  void lookup_sha1(std::span<const uint8_t, 20> digest, uint64_t size,
                   std::vector<DigestHit>& hits) const;
  void lookup_sha256(std::span<const uint8_t, 32> digest, uint64_t size,
                     std::vector<DigestHit>& hits) const;

  // Distinct digests over the three tables, counting only entries that are not ignored.
  uint64_t distinct() const { return is_mapped() ? ref_.distinct : distinct_; }

  // Heap bytes this set holds: the entries and names of the in-memory form; for the mapped
  // form, each source name plus 24 bytes (the mapped tables take no heap).
  uint64_t heap_bytes() const;

  // The in-memory tables, names and sources, as the index writer reads them. Empty for a
  // mapped set.
  std::span<const Md5Entry> md5_entries() const { return md5_; }
  std::span<const Sha1Entry> sha1_entries() const { return sha1_; }
  std::span<const Sha256Entry> sha256_entries() const { return sha256_; }
  std::string_view names() const { return names_; }

  // The source names (both forms).
  const std::vector<std::string>& sources() const { return is_mapped() ? ref_.sources : sources_; }

 private:
  template <std::size_t N>
  void lookup(const std::vector<DigestEntry<N>>& table, const TableRef& mapped_table,
              const DigestFilter& filter, std::span<const uint8_t, N> digest, uint64_t size,
              std::vector<DigestHit>& hits) const;
  bool load_hash_line(std::string_view line, uint8_t source, bool size_first);
  // Parses complete ClamAV lines (in parallel) and appends their entries in line order.
  void load_hash_lines(std::string_view lines, uint8_t source, bool size_first,
                       LoadCounts& counts);
  // Reserves room for the rest of a text of `total_bytes` as its first `parsed_bytes` went.
  void reserve_like(const std::vector<DigestSet>& parts, std::size_t parsed_bytes,
                    std::size_t total_bytes);
  // Appends the entries and names of a set parsed from a later piece of the same text.
  void append_part(DigestSet&& part, LoadCounts& part_counts);
  void recount_distinct();
  // The source name at `source`, or "?" for an index that was never interned.
  std::string_view source_name(uint8_t source) const;

  std::vector<Md5Entry> md5_;
  std::vector<Sha1Entry> sha1_;
  std::vector<Sha256Entry> sha256_;
  std::string names_;
  std::vector<std::string> sources_;
  uint64_t distinct_ = 0;
  std::array<std::size_t, 3> sorted_counts_{};  // leading entries of each table already sorted

  // The mapped form: the mapping and where the set lies in it, and a filter per table (MD5,
  // SHA-1, SHA-256) that answers most misses without reading the mapping.
  std::shared_ptr<const MappedIndex> mapped_;
  SetRef ref_;
  std::array<DigestFilter, 3> filters_;
};

// Finds the matches of `digest` (its length picks the record size: digest length + 12) in one
// mapped table of `set`, appending a DigestHit per match. Nothing is found when the table is
// empty, the digest is shorter than 2 bytes or the table's extent would leave the mapping. A
// name outside the names blob or not valid UTF-8, or a source past the source list, reads "?".
// The pages of the mapping the look-up read are released from resident memory afterwards, so
// look-ups from a scan of many files never add up to a resident copy of the table.
// REQUIRES: `mapping` holds `table` as validated by DigestSet::from_mapping.
void lookup_mapped_table(const MappedIndex& mapping, const SetRef& set, const TableRef& table,
                         std::span<const uint8_t> digest, uint64_t size,
                         std::vector<DigestHit>& hits);

}  // namespace brackwen
