// BodySignatureSet: the loaded body signatures with their literals and the literal matcher.
//
// Life of a set: empty → files parsed in (ndb_parser.h) → apply_body_ignore_list →
// compile_body_signatures (drops patterns that do not compile, builds the matcher) →
// read-only, shared by any number of scans (body_match.h).
//
// A set read back from the index file is filled directly: `sources` assigned, then one
// append_body_signature per stored record, then either restore_literal_automaton with the
// bytes saved by save_literal_automaton when the set was written (no matcher build, no
// pattern compiled), or build_literal_automaton when those bytes are missing or refused.
//
// Invariant: `signatures` and `literals` have the same length; literal i belongs to
// signature i, and the matcher's pattern number is the signature's id (its position).
// Thread safety: building and finishing are single-threaded (compile_body_signatures spreads
// only its pattern check over the TBB pool); a finished set is immutable and may be matched
// from any number of threads at once. Move-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/name_set.h"
#include "ndb/body_signature.h"
#include "ndb/body_skip_reason.h"
#include "ndb/literal_matcher.h"

namespace brackwen {

struct BodySignatureSet {
  std::vector<BodySignature> signatures;      // position = id
  std::vector<std::string> literals;          // one per signature, same order, 4 to 16 bytes
  std::vector<std::string> sources;           // source file names, in order of registration
  std::unique_ptr<LiteralMatcher> automaton;  // over `literals`; null when there are none
                                              // or after a change until it is built again
  std::map<BodySkipReason, uint64_t> skips;   // lines or signatures not kept, by reason
  uint16_t current_source = 0;                // the source being parsed
};

// Per source name, how many signatures a step dropped.
using DroppedBySource = std::map<std::string, uint64_t>;

// The index of `name` in `sources` (exact byte equality), appended when absent. Sets hold at
// most 65,536 names: a name beyond that shares the last index, 65,535.
uint16_t register_body_source(BodySignatureSet& set, std::string_view name);

// Appends a signature with its literal and drops the matcher (it no longer covers the
// literals).
void append_body_signature(BodySignatureSet& set, BodySignature signature, std::string literal);

// The sum of all counts in `skips`; saturates instead of wrapping.
uint64_t total_body_skips(const BodySignatureSet& set);

// Keeps the signatures whose flag is set (REQUIRES: keep.size() == signatures.size()),
// preserving order, and drops the matcher. Returns per source name how many were dropped
// (the empty name for a source index outside `sources`).
DroppedBySource rebuild_body_set(BodySignatureSet& set, std::span<const bool> keep);

// Drops the signatures named in `ignored` and counts them under kOnIgnoreList. With an empty
// `ignored` nothing changes and the map is empty; otherwise the set is rebuilt even when
// nothing is dropped.
DroppedBySource apply_body_ignore_list(BodySignatureSet& set, const NameSet& ignored);

// (Re)builds `automaton` over `literals`; with no literals it stays null. On failure (the
// matcher library refused the literals) the automaton stays null and the error says why.
Status build_literal_automaton(BodySignatureSet& set);

// Finishes a loaded set: checks every pattern in parallel, drops those that do not compile
// (counted under kPatternTooLarge) and builds the matcher. Returns per source name how many
// were dropped (empty when none), or the matcher's build error (the drops stand).
Result<DroppedBySource> compile_body_signatures(BodySignatureSet& set);

// The built matcher as bytes, to be kept in a cache file beside the index. Fails when the set
// has no matcher or it cannot be serialised.
Result<std::string> save_literal_automaton(const BodySignatureSet& set);

// Installs the matcher saved by save_literal_automaton for a set with the same literals, in
// milliseconds. Fails, leaving the set unchanged, when the bytes are damaged, come from
// another matcher version or platform, or were saved over different literals; the caller then
// falls back to build_literal_automaton.
Status restore_literal_automaton(BodySignatureSet& set, std::span<const std::byte> saved);

}  // namespace brackwen
