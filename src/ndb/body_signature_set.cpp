/*
 * Builds and edits a set of body signatures whose `signatures` and `literals` run in parallel: one
 * position is the id in both, and the literal matcher reports those ids. Appending or compacting
 * therefore drops the matcher, which must be built again before matching. Signatures are appended
 * first, then filtered by the ignore list, and compilation comes last because it removes unusable
 * patterns and builds the matcher over what remains. Removals are tallied by source for the caller
 * and by reason in the set.
 */
#include "ndb/body_signature_set.h"

#include <tbb/parallel_for.h>

#include <limits>

#include "ndb/internal/saturating.h"

namespace brackwen {
namespace {

using ndb_internal::saturating_add;

// 65,536 entries, so the highest index, 65,535, still fits the uint16_t that signatures store.
constexpr std::size_t kMaxSources = std::size_t{std::numeric_limits<uint16_t>::max()} + 1;

void add_skips(BodySignatureSet& set, BodySkipReason reason, uint64_t count) {
  if (count == 0) return;
  uint64_t& total = set.skips[reason];
  total = saturating_add(total, count);
}

uint64_t total_dropped(const DroppedBySource& dropped) {
  uint64_t total = 0;
  for (const auto& [source, count] : dropped) total = saturating_add(total, count);
  return total;
}

}  // namespace

// Returns the index of an equal name if there is one, else appends it. With the list full, a new
// name gets the last index, 65,535.
uint16_t register_body_source(BodySignatureSet& set, std::string_view name) {
  for (std::size_t i = 0; i < set.sources.size() && i < kMaxSources; ++i)
    if (set.sources[i] == name) return static_cast<uint16_t>(i);
  if (set.sources.size() < kMaxSources) set.sources.emplace_back(name);
  return static_cast<uint16_t>(set.sources.size() - 1);
}

void append_body_signature(BodySignatureSet& set, BodySignature signature, std::string literal) {
  set.signatures.push_back(std::move(signature));
  set.literals.push_back(std::move(literal));
  set.automaton.reset();
}

uint64_t total_body_skips(const BodySignatureSet& set) {
  uint64_t total = 0;
  for (const auto& [reason, count] : set.skips) total = saturating_add(total, count);
  return total;
}

namespace {

// Whether the signature's name is not in `ignored` (exact, case-sensitive).
bool keep_if_not_ignored(const BodySignature& signature, const NameSet& ignored) {
  return !ignored.contains(signature.name);
}

}  // namespace

// Compacts both lists in place, keeping their order. `keep` needs one entry per signature. With
// keep = {true, false, true}, entry 1 is counted as dropped, entry 2 moves to position 1 and both
// lists shrink to 2, so ids change.
DroppedBySource rebuild_body_set(BodySignatureSet& set, std::span<const bool> keep) {
  DroppedBySource dropped;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < set.signatures.size(); ++i) {
    if (!keep[i]) {
      uint16_t source = set.signatures[i].source;
      ++dropped[source < set.sources.size() ? set.sources[source] : std::string()];
      continue;
    }
    // Skips moving an element onto itself while nothing has been dropped yet.
    if (kept != i) {
      set.signatures[kept] = std::move(set.signatures[i]);
      set.literals[kept] = std::move(set.literals[i]);
    }
    ++kept;
  }
  set.signatures.resize(kept);
  set.literals.resize(kept);
  set.automaton.reset();
  return dropped;
}

DroppedBySource apply_body_ignore_list(BodySignatureSet& set, const NameSet& ignored) {
  // Returning early also spares an existing matcher, which a rebuild would discard.
  if (ignored.empty()) return {};
  // A plain bool array, because std::vector<bool> packs bits and cannot be viewed as a span of
  // bool.
  auto keep = std::make_unique<bool[]>(set.signatures.size());
  for (std::size_t i = 0; i < set.signatures.size(); ++i)
    keep[i] = keep_if_not_ignored(set.signatures[i], ignored);
  DroppedBySource dropped = rebuild_body_set(set, std::span(keep.get(), set.signatures.size()));
  add_skips(set, BodySkipReason::kOnIgnoreList, total_dropped(dropped));
  return dropped;
}

namespace {

// Whether the signature's pattern compiles in the form it is matched with: as written for
// kAnywhere, anchored otherwise. The compiled result is thrown away.
bool compile_pattern_regex(const BodySignature& signature) {
  bool anchored = signature.offset.form != BodyOffsetForm::kAnywhere;
  return ByteRegex::compile(signature.regex, anchored).has_value();
}

}  // namespace

Status build_literal_automaton(BodySignatureSet& set) {
  // Dropped before building, so a failed build leaves no matcher rather than an outdated one.
  set.automaton.reset();
  if (set.literals.empty()) return {};
  auto matcher = LiteralMatcher::build(set.literals);
  if (!matcher) return fail(matcher.error());
  set.automaton = std::move(*matcher);
  return {};
}

Result<DroppedBySource> compile_body_signatures(BodySignatureSet& set) {
  const std::size_t count = set.signatures.size();
  auto compiles = std::make_unique<bool[]>(count);
  // Each task writes only its own array element, so no lock is needed.
  tbb::parallel_for(std::size_t{0}, count,
                    [&](std::size_t i) { compiles[i] = compile_pattern_regex(set.signatures[i]); });
  uint64_t failures = 0;
  for (std::size_t i = 0; i < count; ++i) failures += compiles[i] ? 0 : 1;
  DroppedBySource dropped;
  if (failures > 0) {
    dropped = rebuild_body_set(set, std::span(compiles.get(), count));
    add_skips(set, BodySkipReason::kPatternTooLarge, failures);
  }
  // Has to follow the rebuild, since the matcher's ids are positions in the compacted list.
  if (auto built = build_literal_automaton(set); !built) return fail(built.error());
  return dropped;
}

Result<std::string> save_literal_automaton(const BodySignatureSet& set) {
  if (!set.automaton) return fail("saving the literal matcher: the body signatures have none");
  return set.automaton->save();
}

Status restore_literal_automaton(BodySignatureSet& set, std::span<const std::byte> saved) {
  // Restored against the current literals; on failure the set's existing matcher is left as it
  // was.
  auto matcher = LiteralMatcher::restore(saved, set.literals);
  if (!matcher) return fail(matcher.error());
  set.automaton = std::move(*matcher);
  return {};
}

}  // namespace brackwen
