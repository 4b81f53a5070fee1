/*
 * Collapses equal literals into groups, compiles one Hyperscan pattern per group in block mode,
 * and turns each match the library reports back into start and end offsets. build() and restore()
 * both derive the group tables with group_equal_literals(), so the pattern numbers inside a saved
 * database agree with the tables rebuilt beside it. scan() sits on scan_groups(), which borrows
 * scratch, runs the library and lets on_library_match() call the sink on the scanning thread.
 * After construction only the pool of idle scratch changes, under its mutex.
 */
#include "ndb/literal_matcher.h"

#include <hs/hs.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "base/digest.h"

namespace brackwen {
namespace {

// Saved form: kSaveMagic, the literals' fingerprint (count and SHA-256), the SHA-256 of the
// library's serialised database (one pattern per group of equal literals, numbered by group),
// then that database. The library checks its own version and platform but not the bytes, so
// a damaged cache file is caught by the digest.
constexpr std::string_view kSaveMagic = "BWLITM03";
constexpr std::size_t kDigestBytes = 32;

// Least significant byte first whatever the host's byte order: 258 becomes 02 01 and six zero
// bytes.
void append_u64(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>(value >> (8 * i));
}

// SHA-256 over the pieces, one after another.
std::string sha256_of_pieces(std::initializer_list<std::string_view> pieces,
                             std::span<const std::string> more = {}) {
  Sha256 digest;
  digest.start();
  for (std::string_view piece : pieces) digest.feed(piece);
  std::string length;
  // Each string is preceded by its length, so that {"ab", "c"} and {"a", "bc"} give different
  // digests although their joined bytes are equal.
  for (const std::string& piece : more) {
    length.clear();
    append_u64(length, piece.size());
    digest.feed(length);
    digest.feed(piece);
  }
  const Sha256Digest bytes = digest.finish();
  return std::string(bytes.begin(), bytes.end());
}

// The count of the literals and a SHA-256 over each one's length and bytes.
std::string literals_fingerprint(std::span<const std::string> literals) {
  // Always 8 + 32 = 40 bytes, which lets restore() compare it as a plain prefix. The order of the
  // literals counts too, as it must: ids are positions in the list.
  std::string fingerprint;
  append_u64(fingerprint, literals.size());
  return fingerprint + sha256_of_pieces({}, literals);
}

Error library_error(std::string_view step, hs_error_t code) {
  return Error(fmt::format("{} (matcher error {})", step, static_cast<int>(code)));
}

// Lives on the stack of scan_groups() for one hs_scan() call; `lengths` points at the matcher's
// own table.
struct GroupScanContext {
  const std::vector<uint32_t>* lengths;
  LiteralGroupSink sink;
  void* context;
  uint64_t offset;
  uint64_t carried;
};

// The library's start argument goes unnamed because it is meaningful only for patterns compiled
// with a start-of-match flag, and these have none. The start comes from the group's length
// instead: with offset 100, carried 4 and a group of length 3, a match ending at 6 is reported as
// [103, 106), while one ending at 4 is dropped.
int on_library_match(unsigned int group, unsigned long long, unsigned long long to, unsigned int,
                     void* raw_context) {
  auto* scan = static_cast<GroupScanContext*>(raw_context);
  if (to <= scan->carried) return 0;  // reported with the previous piece
  const uint64_t end = scan->offset + to;
  // A non-zero return makes hs_scan() stop and answer HS_SCAN_TERMINATED, which scan_groups()
  // takes as success.
  return scan->sink(scan->context, LiteralOccurrence{group, end - (*scan->lengths)[group], end})
             ? 0
             : 1;
}

// scan() on top of scan_groups(): each group occurrence fanned out to the group's literals.
struct FanOut {
  const LiteralMatcher* matcher;
  LiteralOccurrenceSink sink;
  void* context;

  // Returns true every time, since a LiteralOccurrenceSink has no way to ask for an early end.
  static bool each(void* raw, const LiteralOccurrence& occurrence) {
    auto* fan = static_cast<FanOut*>(raw);
    for (uint32_t id : fan->matcher->group_members(occurrence.id))
      fan->sink(fan->context, LiteralOccurrence{id, occurrence.start, occurrence.end});
    return true;
  }
};

}  // namespace

// Members of all groups share one array, cut up by `starts`, which has one entry more than there
// are groups so that the last group needs no special case. For the literals "ab", "c", "ab":
// lengths {2, 1}, starts {0, 2, 3}, members {0, 2, 1}, first_literal {0, 1}.
struct LiteralMatcher::Groups {
  std::size_t literal_count = 0;
  std::vector<uint32_t> lengths;
  std::vector<uint32_t> starts;
  std::vector<uint32_t> members;
  std::vector<uint32_t> first_literal;  // by group: the literal that stands for it
};

// Groups are numbered by first appearance, never by the hash map's order. Saved databases depend
// on this: restore() has to arrive at the numbers that build() compiled in.
LiteralMatcher::Groups LiteralMatcher::group_equal_literals(std::span<const std::string> literals) {
  // The keys are views into `literals`, so the map must not outlive this call.
  std::unordered_map<std::string_view, uint32_t> group_of;
  group_of.reserve(literals.size());
  std::vector<uint32_t> group_by_literal(literals.size());
  Groups groups;
  groups.literal_count = literals.size();
  std::vector<uint32_t> sizes;
  for (std::size_t i = 0; i < literals.size(); ++i) {
    // The number offered is the next free one; it is used only when the literal is new.
    auto [slot, added] = group_of.try_emplace(literals[i], static_cast<uint32_t>(sizes.size()));
    if (added) {
      sizes.push_back(0);
      groups.lengths.push_back(static_cast<uint32_t>(literals[i].size()));
      groups.first_literal.push_back(static_cast<uint32_t>(i));
    }
    group_by_literal[i] = slot->second;
    ++sizes[slot->second];
  }
  // Running totals of the group sizes: sizes {2, 1} give starts {0, 2, 3}.
  groups.starts.assign(sizes.size() + 1, 0);
  for (std::size_t g = 0; g < sizes.size(); ++g) groups.starts[g + 1] = groups.starts[g] + sizes[g];
  groups.members.resize(literals.size());
  // One write position per group, without the closing total. Filling in list order leaves the ids
  // of each group ascending.
  std::vector<uint32_t> next(groups.starts.begin(), groups.starts.end() - 1);
  for (std::size_t i = 0; i < literals.size(); ++i)
    groups.members[next[group_by_literal[i]]++] = static_cast<uint32_t>(i);
  return groups;
}

// Takes ownership of `database`. The longest length is read from groups.lengths before that vector
// is moved away; this holds because the class declares longest_literal_ ahead of group_lengths_.
LiteralMatcher::LiteralMatcher(hs_database* database, Groups groups, std::string fingerprint)
    : database_(database),
      literal_count_(groups.literal_count),
      longest_literal_(groups.lengths.empty()
                           ? 0
                           : *std::max_element(groups.lengths.begin(), groups.lengths.end())),
      group_lengths_(std::move(groups.lengths)),
      group_starts_(std::move(groups.starts)),
      group_members_(std::move(groups.members)),
      fingerprint_(std::move(fingerprint)) {}

// Frees idle scratch only. Scratch lent to a running scan is not in the pool, so every scan must
// have ended by now.
LiteralMatcher::~LiteralMatcher() {
  for (hs_scratch* scratch : idle_scratch_) hs_free_scratch(scratch);
  hs_free_database(database_);
}

Result<std::unique_ptr<LiteralMatcher>> LiteralMatcher::build(
    std::span<const std::string> literals) {
  if (literals.empty()) return fail("building the literal matcher: no literals");
  // Literal ids and group numbers are 32 bits wide; the narrowing casts in group_equal_literals()
  // rely on this bound.
  if (literals.size() > std::numeric_limits<uint32_t>::max())
    return fail("building the literal matcher: too many literals");
  for (std::size_t i = 0; i < literals.size(); ++i) {
    if (literals[i].empty() || literals[i].size() > 65'535)
      return fail("building the literal matcher: literal {} has {} bytes", i, literals[i].size());
  }
  Groups groups = group_equal_literals(literals);
  const std::size_t group_count = groups.lengths.size();
  std::vector<const char*> expressions;
  std::vector<std::size_t> sizes;
  std::vector<unsigned> ids;
  // No flags: matching is case-sensitive, and every occurrence is reported, not just the first.
  std::vector<unsigned> flags(group_count, 0);
  expressions.reserve(group_count);
  sizes.reserve(group_count);
  ids.reserve(group_count);
  for (std::size_t g = 0; g < group_count; ++g) {
    const std::string& literal = literals[groups.first_literal[g]];
    // Borrowed pointers, needed until the compile call returns. Lengths are passed beside them, so
    // a literal may contain zero bytes.
    expressions.push_back(literal.data());
    sizes.push_back(literal.size());
    ids.push_back(static_cast<unsigned>(g));
  }
  hs_database_t* database = nullptr;
  hs_compile_error_t* compile_error = nullptr;
  hs_error_t code = hs_compile_lit_multi(expressions.data(), flags.data(), ids.data(), sizes.data(),
                                         static_cast<unsigned>(group_count), HS_MODE_BLOCK, nullptr,
                                         &database, &compile_error);
  if (code != HS_SUCCESS) {
    // The text belongs to the compile error, so it is copied before that is freed.
    std::string message = compile_error ? compile_error->message : "unknown failure";
    hs_free_compile_error(compile_error);
    return fail("building the literal matcher: {}", message);
  }
  return std::unique_ptr<LiteralMatcher>(
      new LiteralMatcher(database, std::move(groups), literals_fingerprint(literals)));
}

Result<std::unique_ptr<LiteralMatcher>> LiteralMatcher::restore(
    std::span<const std::byte> saved, std::span<const std::string> literals) {
  // Each check strips the part it has verified, so the view shrinks to the library's own bytes
  // before they are deserialised.
  std::string_view bytes(reinterpret_cast<const char*>(saved.data()), saved.size());
  if (!bytes.starts_with(kSaveMagic))
    return fail("restoring the literal matcher: not a saved matcher");
  bytes.remove_prefix(kSaveMagic.size());
  std::string fingerprint = literals_fingerprint(literals);
  if (!bytes.starts_with(fingerprint))
    return fail("restoring the literal matcher: saved for other literals");
  bytes.remove_prefix(fingerprint.size());
  // The size is tested first because substr() throws when its position lies past the end.
  if (bytes.size() < kDigestBytes ||
      bytes.substr(0, kDigestBytes) != sha256_of_pieces({bytes.substr(kDigestBytes)}))
    return fail("restoring the literal matcher: the saved bytes are damaged");
  bytes.remove_prefix(kDigestBytes);
  hs_database_t* database = nullptr;
  hs_error_t code = hs_deserialize_database(bytes.data(), bytes.size(), &database);
  if (code != HS_SUCCESS) return fail(library_error("restoring the literal matcher", code));
  // From here the matcher owns the database, so a failure below frees it too.
  auto matcher = std::unique_ptr<LiteralMatcher>(
      new LiteralMatcher(database, group_equal_literals(literals), std::move(fingerprint)));
  // A database of another platform deserialises but cannot scan: find out now, not mid-scan.
  auto scratch = matcher->borrow_scratch();
  if (!scratch) return fail(scratch.error().wrap("restoring the literal matcher"));
  // The trial scratch stays in the pool, ready for the first scan.
  matcher->return_scratch(*scratch);
  return matcher;
}

Result<std::string> LiteralMatcher::save() const {
  char* serialized = nullptr;
  std::size_t length = 0;
  hs_error_t code = hs_serialize_database(database_, &serialized, &length);
  if (code != HS_SUCCESS) return fail(library_error("saving the literal matcher", code));
  std::string saved;
  std::string_view library_bytes(serialized, length);
  saved.reserve(kSaveMagic.size() + fingerprint_.size() + kDigestBytes + length);
  saved.append(kSaveMagic)
      .append(fingerprint_)
      .append(sha256_of_pieces({library_bytes}))
      .append(library_bytes);
  // The library allocates this buffer with malloc() unless given another allocator, hence free().
  std::free(serialized);
  return saved;
}

std::size_t LiteralMatcher::heap_bytes() const {
  std::size_t automaton = 0;
  // A failed measurement counts as zero, leaving just the tables in the sum.
  if (hs_database_size(database_, &automaton) != HS_SUCCESS) automaton = 0;
  return automaton +
         (group_lengths_.capacity() + group_starts_.capacity() + group_members_.capacity()) *
             sizeof(uint32_t) +
         fingerprint_.capacity();
}

// Allocation happens outside the lock, so a thread that needs new scratch does not hold up others
// using the pool. Whoever borrows must hand it back with return_scratch().
Result<hs_scratch*> LiteralMatcher::borrow_scratch() const {
  {
    std::lock_guard lock(scratch_mutex_);
    if (!idle_scratch_.empty()) {
      hs_scratch* scratch = idle_scratch_.back();
      idle_scratch_.pop_back();
      return scratch;
    }
  }
  hs_scratch_t* scratch = nullptr;
  hs_error_t code = hs_alloc_scratch(database_, &scratch);
  if (code != HS_SUCCESS)
    return fail(library_error("allocating scratch space for the literal matcher", code));
  return scratch;
}

// Nothing is freed here: the pool grows to the largest number of scans that ran at once and keeps
// that size until destruction.
void LiteralMatcher::return_scratch(hs_scratch* scratch) const {
  std::lock_guard lock(scratch_mutex_);
  idle_scratch_.push_back(scratch);
}

Status LiteralMatcher::scan(std::span<const std::byte> bytes, LiteralOccurrenceSink sink,
                            void* context) const {
  // May live on the stack, as scan_groups() has finished with it on return.
  FanOut fan{this, sink, context};
  return scan_groups(bytes, &FanOut::each, &fan);
}

Status LiteralMatcher::scan_groups(std::span<const std::byte> bytes, LiteralGroupSink sink,
                                   void* context, uint64_t offset, std::size_t carried) const {
  // The library takes a 32-bit length; a longer buffer is refused rather than cut short.
  if (bytes.size() > UINT_MAX) return fail("the literal pass takes at most 4 GiB at once");
  if (bytes.empty()) return {};
  auto scratch = borrow_scratch();
  if (!scratch) return fail(scratch.error());
  GroupScanContext scan_context{&group_lengths_, sink, context, offset, carried};
  hs_error_t code = hs_scan(database_, reinterpret_cast<const char*>(bytes.data()),
                            static_cast<unsigned int>(bytes.size()), 0, *scratch, on_library_match,
                            &scan_context);
  // Returned before the result is looked at, so a failed scan gives its scratch back as well.
  return_scratch(*scratch);
  if (code != HS_SUCCESS && code != HS_SCAN_TERMINATED)
    return fail(library_error("running the literal matcher", code));
  return {};
}

}  // namespace brackwen
