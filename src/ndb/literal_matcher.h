// LiteralMatcher: finds every occurrence of many exact byte strings in one pass (Hyperscan).
//
// The matcher is built over a list of literals; pattern number i is literal i. Equal literals
// form one group, searched for once: scan_groups() reports each occurrence once per group, and
// scan() once per literal of the group. Occurrences come in ascending order of their end,
// overlapping ones included. Building takes seconds for tens of thousands of literals, so
// a built matcher can be saved as bytes and restored in milliseconds; the saved bytes carry
// the number and a digest of the literals they were built over, and are refused for others.
//
// Immutable once built; scan() may be called from any number of threads at once (each call
// borrows scratch space from a small pool held by the matcher). Not copyable or movable:
// held by unique_ptr.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

struct hs_database;
struct hs_scratch;

namespace brackwen {

struct LiteralOccurrence {
  uint32_t id;     // the literal's position in the list the matcher was built over (for
                   // scan_groups: the group's number)
  uint64_t start;  // offset of its first byte
  uint64_t end;    // offset just past its last byte
};

// Called for each occurrence during a scan; must not throw.
using LiteralOccurrenceSink = void (*)(void* context, const LiteralOccurrence& occurrence);

// Called for each occurrence of a group during scan_groups; must not throw. Returning false
// ends the scan early.
using LiteralGroupSink = bool (*)(void* context, const LiteralOccurrence& occurrence);

class LiteralMatcher {
 public:
  // A matcher over `literals` (each 1 to 65,535 bytes). Fails with the library's message when
  // the list is empty or the library refuses it.
  static Result<std::unique_ptr<LiteralMatcher>> build(std::span<const std::string> literals);

  // A matcher from bytes written by save(), for exactly these `literals`. Fails when the
  // bytes are damaged, were written by another library version or platform, or were saved
  // for a different list of literals.
  static Result<std::unique_ptr<LiteralMatcher>> restore(std::span<const std::byte> saved,
                                                         std::span<const std::string> literals);

  ~LiteralMatcher();
  LiteralMatcher(const LiteralMatcher&) = delete;
  LiteralMatcher& operator=(const LiteralMatcher&) = delete;

  // The matcher as bytes for restore(). Fails when the library cannot serialise it.
  Result<std::string> save() const;

  // Runs over `bytes`, calling `sink(context, occurrence)` for every occurrence. Fails only
  // when scratch space cannot be allocated or the library reports an error; occurrences
  // reported before a failure stand.
  Status scan(std::span<const std::byte> bytes, LiteralOccurrenceSink sink, void* context) const;

  // Runs over `bytes`, calling `sink(context, occurrence)` once for every occurrence of every
  // group of equal literals, with the group's number as id, until the sink returns false.
  // Fails as scan() does; a scan the sink ended is not a failure.
  //
  // For a piece of longer bytes: `bytes` begin at `offset` of them, and their first `carried`
  // bytes were the end of the previous piece. Occurrences are reported at their offsets in the
  // longer bytes, and only those that end past the carried bytes, so that pieces carrying
  // longest_literal() - 1 bytes over report each occurrence once, in the order of one scan.
  Status scan_groups(std::span<const std::byte> bytes, LiteralGroupSink sink, void* context,
                     uint64_t offset = 0, std::size_t carried = 0) const;

  // The length of the longest literal.
  std::size_t longest_literal() const { return longest_literal_; }

  // The number of literals it was built over.
  std::size_t literal_count() const { return literal_count_; }

  // The memory the matcher holds for itself, in bytes: the library's compiled automaton (as
  // the library measures it) and the group tables. Scratch space borrowed by scans is not
  // counted: it comes and goes with them.
  std::size_t heap_bytes() const;

  // The number of groups of equal literals, and the literal ids of one group, ascending.
  std::size_t group_count() const { return group_lengths_.size(); }
  std::span<const uint32_t> group_members(uint32_t group) const {
    return std::span(group_members_)
        .subspan(group_starts_[group], group_starts_[group + 1] - group_starts_[group]);
  }

 private:
  struct Groups;
  LiteralMatcher(hs_database* database, Groups groups, std::string fingerprint);
  static Groups group_equal_literals(std::span<const std::string> literals);
  Result<hs_scratch*> borrow_scratch() const;
  void return_scratch(hs_scratch* scratch) const;

  hs_database* database_;
  std::size_t literal_count_;
  std::size_t longest_literal_;
  std::vector<uint32_t> group_lengths_;  // by group: an occurrence's start is end - length
  std::vector<uint32_t> group_starts_;   // group g's members: [starts[g], starts[g + 1])
  std::vector<uint32_t> group_members_;  // literal ids, grouped, ascending within a group
  std::string fingerprint_;              // count and digest of the literals, stored with save()
  mutable std::mutex scratch_mutex_;
  mutable std::vector<hs_scratch*> idle_scratch_;  // guarded by scratch_mutex_
};

}  // namespace brackwen
