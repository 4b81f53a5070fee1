// DigestSet: file or section digests, each with a detection name, looked up by digest and size.
//
// A set has two forms. The in-memory form is built here: three growable tables (MD5, SHA-1,
// SHA-256) of fixed-size entries, one blob holding every name, and a list of the source files
// the entries came from. Text is turned into entries by the hash-list parser
// (hash_list_parser.h). The mapped form is a MappedSet (mapped_set.h) over an index file; it is
// read-only and holds no ignored entries. Look-ups work on both forms and never copy a table
// onto the heap.
//
// After finalize_set() the tables are sorted by digest (unsigned byte order); entries with
// equal digests are adjacent. Names are cut to 65,535 bytes at a UTF-8 character boundary.
// Only 256 source indexes exist: the 256th and every later source share index 255.
//
// Thread safety: a set is built by one thread; once built it is immutable and any number of
// threads may look it up at once. DigestHit views point into the set (or its mapping) and stay
// valid while the set lives.
#pragma once

#include <array>
#include <cstddef>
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
#include "hashdb/digest_entry.h"
#include "hashdb/mapped_index.h"
#include "hashdb/mapped_set.h"
#include "hashdb/set_ref.h"

namespace brackwen {

class DigestSet {
 public:
  // An empty in-memory set.
  DigestSet() = default;

  // The mapped form over the set described by `ref` inside `index`; fails as MappedSet::open.
  static Result<DigestSet> from_mapping(std::shared_ptr<const MappedIndex> index, SetRef ref);

  DigestSet(DigestSet&&) noexcept = default;
  DigestSet& operator=(DigestSet&&) noexcept = default;
  DigestSet(const DigestSet&) = delete;
  DigestSet& operator=(const DigestSet&) = delete;

  bool is_mapped() const { return mapped_.has_value(); }

  // Whether the index file of a mapped set was found cut short since it was mapped (see
  // MappedSet::damaged). Always false for the in-memory form.
  bool damaged() const { return mapped_ && mapped_->damaged(); }

  // ---- Building (in-memory form only; REQUIRES: !is_mapped()) ----

  // Adds one entry. `hex` (trimmed of white space) must be 32, 40 or 64 hexadecimal digits; a
  // size of none or of 0xFFFFFFFF or more is stored as any size. Returns false, adding nothing,
  // when the digest is not acceptable or the names blob would pass 4 GiB. The set is unsorted
  // until finalize_set().
  bool insert_digest(std::string_view hex, std::optional<uint64_t> size, std::string_view name,
                     uint8_t source);

  // The index of `name` in the source list, added when new; capped at 255.
  uint8_t intern_source(std::string_view name);

  // Capacity hint: room for this many more entries in each table and bytes of names. A failed
  // allocation is ignored (the hint is dropped; the tables grow as needed).
  void reserve_more(std::size_t md5, std::size_t sha1, std::size_t sha256, std::size_t name_bytes);

  // Appends the entries and names of `part`, an in-memory set built from a later piece of the
  // same text with the same source indexes. Returns false, adding nothing, when the names blob
  // would pass 4 GiB. The set is unsorted until finalize_set().
  bool append_set(DigestSet&& part);

  // Sorts each table by digest, releases spare capacity (when more than an eighth is spare)
  // and recounts distinct digests.
  void finalize_set();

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
  uint64_t distinct() const { return mapped_ ? mapped_->ref().distinct : distinct_; }

  // Heap bytes this set holds: the entries and names of the in-memory form; for the mapped
  // form, MappedSet::heap_bytes.
  uint64_t heap_bytes() const;

  // The in-memory tables, names and sources, as the index writer reads them. Empty for a
  // mapped set.
  std::span<const Md5Entry> md5_entries() const { return md5_; }
  std::span<const Sha1Entry> sha1_entries() const { return sha1_; }
  std::span<const Sha256Entry> sha256_entries() const { return sha256_; }
  std::string_view names() const { return names_; }

  // The source names (both forms).
  const std::vector<std::string>& sources() const {
    return mapped_ ? mapped_->ref().sources : sources_;
  }

 private:
  template <std::size_t N>
  void lookup_in_memory(const std::vector<DigestEntry<N>>& table,
                        std::span<const uint8_t, N> digest, uint64_t size,
                        std::vector<DigestHit>& hits) const;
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

  std::optional<MappedSet> mapped_;  // the mapped form; none for the in-memory one
};

}  // namespace brackwen
