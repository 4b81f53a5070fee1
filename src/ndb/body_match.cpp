#include "ndb/body_match.h"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

#include "ndb/internal/pattern_parts.h"
#include "ndb/internal/saturating.h"

namespace brackwen {
namespace {

using ndb_internal::FixedRun;
using ndb_internal::kUnboundedSpan;
using ndb_internal::matches_around;
using ndb_internal::pattern_shape_of;
using ndb_internal::PatternShape;
using ndb_internal::saturating_add;

// A window up to this long is searched as it is; a longer one (many occurrences close
// together) is searched only around the occurrences of the pattern's rarest fixed run.
constexpr uint64_t kDirectWindowBytes = 64 * 1024;

// How many occurrences pass between two looks at the cancel flag.
constexpr uint32_t kOccurrencesPerCancelCheck = 4096;

struct Window {
  uint64_t start;
  uint64_t end;
};

struct Cancelled {};

// Whether the bytes begin so as to fit `target` (only the head decides); false when the head
// cannot be read.
bool source_fits_target(BodyTarget target, ByteSource& source) {
  if (target == BodyTarget::kAny) return true;
  auto head = source.read(0, std::min<uint64_t>(source.size(), kTargetTypeHeadBytes));
  return head && matches_target_type(target, *head);
}

// Whether the bytes fit each target, worked out once per call on first need.
class TargetFit {
 public:
  explicit TargetFit(ByteSource& source) : source_(source) {}
  bool fits(BodyTarget target) {
    auto& known = fit_[static_cast<std::size_t>(target)];
    if (!known) known = source_fits_target(target, source_);
    return *known;
  }

 private:
  ByteSource& source_;
  std::array<std::optional<bool>, 11> fit_{};  // by ClamAV code
};

// The byte values that occur anywhere in the bytes: for a buffer held whole, found once on first
// need; for bytes fed piece by piece, known once every piece has been seen. Only a shortcut: a
// value missing from the bytes is missing from every window, so while the table is not known
// every value counts as present.
class BytesPresent {
 public:
  explicit BytesPresent(std::optional<std::span<const std::byte>> whole) : whole_(whole) {}
  bool all_present(std::string_view run) {
    if (!known_ && whole_) {
      mark(*whole_);
      known_ = true;
    }
    if (!known_) return true;
    for (char c : run)
      if (!present_[static_cast<uint8_t>(c)]) return false;
    return true;
  }
  // Notes the values of one more piece (bytes not held whole only).
  void mark_piece(std::span<const std::byte> piece) {
    if (!whole_) mark(piece);
  }
  void pieces_done() {
    if (!whole_) known_ = true;
  }

 private:
  void mark(std::span<const std::byte> bytes) {
    if (distinct_ == present_.size()) return;
    for (std::byte b : bytes) {
      bool& seen = present_[static_cast<uint8_t>(b)];
      if (!seen) {
        seen = true;
        if (++distinct_ == present_.size()) return;
      }
    }
  }

  std::optional<std::span<const std::byte>> whole_;
  bool known_ = false;
  std::size_t distinct_ = 0;
  std::array<bool, 256> present_{};
};

// Occurrences of `needle` in `haystack`, counted up to `limit` (counting stops above it).
uint64_t count_occurrences(std::string_view haystack, std::string_view needle, uint64_t limit) {
  uint64_t count = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos && count <= limit;
       at = haystack.find(needle, at + 1))
    ++count;
  return count;
}

// The state of one match call, fed by the literal pass one group of equal literals at a time.
//
// Occurrences of a group that follow each other within the group's smallest window span are
// gathered into a cluster, and each member signature sees only the cluster's ends: for every
// member their windows overlap and would be merged anyway, so the windows each signature ends
// up checking are exactly those of a run that looks at every occurrence, while the work per
// occurrence stays constant however many signatures share the literal.
}  // namespace

class MatchRun {
 public:
  MatchRun(const BodySignatureSet& set, ByteSource& source, const std::atomic<bool>* cancel)
      : set_(set),
        source_(source),
        size_(source.size()),
        cancel_(cancel),
        targets_(source),
        present_(source.whole()) {}

  // The literal pass's sink. A stop asked for while a window is checked ends the pass.
  static bool on_occurrence(void* run, const LiteralOccurrence& occurrence) {
    try {
      return static_cast<MatchRun*>(run)->add(occurrence);
    } catch (const Cancelled&) {
      return false;
    }
  }

  bool cancelled() const { return cancel_ != nullptr && cancel_->load(std::memory_order_relaxed); }

  BytesPresent& present() { return present_; }

  // Checks what the pass left: the open clusters and windows, then the signatures tested as
  // a whole.
  std::set<std::size_t> finish() {
    for (auto& [group, state] : groups_)
      if (state.open) close_cluster(group, state);
    for (const auto& [id, window] : pending_)
      if (!matched_.contains(id) && check_window(set_.signatures[id], window)) matched_.insert(id);
    for (std::size_t id : to_verify_) {
      if (cancelled()) throw Cancelled{};
      if (verify_body_signature(set_.signatures[id], source_)) matched_.insert(id);
    }
    return std::move(matched_);
  }

 private:
  struct GroupState {
    bool open = false;     // a cluster is being gathered
    bool settled = false;  // every member is decided or waits for the final check
    uint64_t cluster_start = 0;
    uint64_t last_start = 0;
    uint64_t span = 0;  // occurrences this close belong to one cluster
  };

  bool add(const LiteralOccurrence& occurrence) {
    if (++since_cancel_check_ == kOccurrencesPerCancelCheck) {
      since_cancel_check_ = 0;
      if (cancelled()) return false;
    }
    GroupState& state = group_state(occurrence.id);
    if (state.settled) return true;
    if (state.open && occurrence.start - state.last_start <= state.span) {
      state.last_start = occurrence.start;
      return true;
    }
    if (state.open) close_cluster(occurrence.id, state);
    if (state.settled) return true;
    state.open = true;
    state.cluster_start = state.last_start = occurrence.start;
    return true;
  }

  GroupState& group_state(uint32_t group) {
    if (last_group_ == group && last_state_ != nullptr) return *last_state_;
    auto [slot, added] = groups_.try_emplace(group);
    if (added) slot->second.span = cluster_span(group);
    last_group_ = group;
    last_state_ = &slot->second;
    return slot->second;
  }

  // The literal's length plus the smallest reach of any member's window: two occurrences at
  // most this far apart give overlapping windows for every member.
  uint64_t cluster_span(uint32_t group) const {
    uint64_t reach = UINT64_MAX;
    for (uint32_t id : set_.automaton->group_members(group)) {
      const BodySignature& signature = set_.signatures[id];
      if (signature.offset.form == BodyOffsetForm::kAnywhere && signature.window)
        reach = std::min(reach, saturating_add(signature.window->before, signature.window->after));
    }
    if (reach == UINT64_MAX) return 0;
    return saturating_add(reach, set_.literals[set_.automaton->group_members(group)[0]].size());
  }

  // Hands the cluster's window to every member that is not decided yet.
  void close_cluster(uint32_t group, GroupState& state) {
    state.open = false;
    bool undecided = false;
    for (uint32_t id : set_.automaton->group_members(group)) {
      if (matched_.contains(id) || to_verify_.contains(id) || excluded_.contains(id)) continue;
      const BodySignature& signature = set_.signatures[id];
      if (signature.offset.form != BodyOffsetForm::kAnywhere || !signature.window) {
        to_verify_.insert(id);
        continue;
      }
      const uint64_t literal_length = set_.literals[id].size();
      const Window first{
          state.cluster_start - std::min(state.cluster_start, uint64_t{signature.window->before}),
          std::min(saturating_add(state.cluster_start + literal_length, signature.window->after),
                   size_)};
      const uint64_t last_end = std::min(
          saturating_add(state.last_start + literal_length, signature.window->after), size_);
      add_window(id, signature, Window{first.start, std::max(first.end, last_end)});
      if (pending_.contains(id)) undecided = true;
    }
    // Members still open keep their pending window; the group is settled once none is left.
    if (!undecided) state.settled = true;
  }

  void add_window(std::size_t id, const BodySignature& signature, Window window) {
    auto pending = pending_.find(id);
    if (pending == pending_.end()) {
      if (targets_.fits(signature.target)) {
        pending_.emplace(id, window);
      } else {
        excluded_.insert(id);
      }
      return;
    }
    Window& open = pending->second;
    if (window.start <= open.end) {
      open.end = std::max(open.end, window.end);
      return;
    }
    Window closed = open;
    open = window;
    if (check_window(signature, closed)) {
      matched_.insert(id);
      pending_.erase(pending);
    }
  }

  // Whether the signature's expression matches somewhere inside `window`.
  bool check_window(const BodySignature& signature, const Window& window) {
    if (cancelled()) throw Cancelled{};
    const ByteRegex* regex = signature.search_regex();
    if (regex == nullptr) return false;
    auto bytes = source_.read(window.start, window.end - window.start);
    if (!bytes) return false;
    if (bytes->size() <= kDirectWindowBytes) return regex->matches(*bytes);
    auto shape = pattern_shape_of(signature.regex);
    if (!shape || shape->runs.empty()) return regex->matches(*bytes);
    return check_around_rarest_run(*regex, *shape, *bytes);
  }

  // Every match holds each fixed run, so a run missing from the buffer rules the window out,
  // and a match must lie around an occurrence of the run that is rarest in the window: there
  // the pattern is tested piece by piece, or by its expression over the stretch a match
  // holding that occurrence could cover.
  // `bytes` are the window's; offsets below are relative to its start.
  bool check_around_rarest_run(const ByteRegex& regex, const PatternShape& shape,
                               std::span<const std::byte> bytes) {
    for (const FixedRun& run : shape.runs)
      if (!present_.all_present(fixed_of(shape, run))) return false;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const Window window{0, bytes.size()};
    std::vector<std::size_t> longest_first(shape.runs.size());
    for (std::size_t i = 0; i < longest_first.size(); ++i) longest_first[i] = i;
    std::ranges::stable_sort(longest_first, std::greater{}, [&](std::size_t run) {
      return fixed_of(shape, shape.runs[run]).size();
    });
    std::size_t rarest = longest_first[0];
    uint64_t fewest = UINT64_MAX - 1;
    for (std::size_t run : longest_first) {
      uint64_t count = count_occurrences(text, fixed_of(shape, shape.runs[run]), fewest);
      if (count < fewest) {
        fewest = count;
        rarest = run;
      }
      if (fewest == 0) return false;
    }
    const std::string_view needle = fixed_of(shape, shape.runs[rarest]);
    uint32_t since_check = 0;
    if (shape.direct) {
      for (std::size_t at = text.find(needle); at != std::string_view::npos;
           at = text.find(needle, at + 1)) {
        if (++since_check == kOccurrencesPerCancelCheck) {
          since_check = 0;
          if (cancelled()) throw Cancelled{};
        }
        if (matches_around(shape, rarest, bytes, window.start, window.end, window.start + at))
          return true;
      }
      return false;
    }
    // Around each occurrence, the stretch a match holding it can cover; stretches that touch
    // are searched as one.
    const FixedRun& run = shape.runs[rarest];
    std::optional<Window> stretch;
    for (std::size_t at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + 1)) {
      const uint64_t position = window.start + at;
      Window around{run.max_before == kUnboundedSpan
                        ? window.start
                        : std::max(window.start, position - std::min(position, run.max_before)),
                    std::min(window.end, saturating_add(position + needle.size(), run.max_after))};
      if (stretch && around.start <= stretch->end) {
        stretch->end = std::max(stretch->end, around.end);
        continue;
      }
      if (stretch && search(regex, bytes, *stretch)) return true;
      stretch = around;
    }
    return stretch && search(regex, bytes, *stretch);
  }

  static std::string_view fixed_of(const PatternShape& shape, const FixedRun& run) {
    return shape.pieces[run.piece].fixed;
  }

  bool search(const ByteRegex& regex, std::span<const std::byte> bytes, const Window& window) {
    if (cancelled()) throw Cancelled{};
    return regex.matches(bytes.subspan(window.start, window.end - window.start));
  }

  const BodySignatureSet& set_;
  ByteSource& source_;
  uint64_t size_;
  const std::atomic<bool>* cancel_;
  TargetFit targets_;
  BytesPresent present_;
  uint32_t since_cancel_check_ = 0;
  std::unordered_map<uint32_t, GroupState> groups_;
  uint32_t last_group_ = UINT32_MAX;
  GroupState* last_state_ = nullptr;  // into groups_, whose nodes never move
  std::set<std::size_t> matched_;
  std::map<std::size_t, Window> pending_;
  std::set<std::size_t> excluded_;
  std::set<std::size_t> to_verify_;
};

bool verify_body_signature(const BodySignature& signature, std::span<const std::byte> bytes) {
  SpanByteSource source(bytes);
  return verify_body_signature(signature, source);
}

bool verify_body_signature(const BodySignature& signature, ByteSource& source) {
  if (!source_fits_target(signature.target, source)) return false;
  const uint64_t length = source.size();
  const BodyOffset& offset = signature.offset;
  // The bytes from `start` to the end, or none when they cannot be read.
  auto tail_from = [&](uint64_t start) { return source.read(start, length - start); };
  switch (offset.form) {
    case BodyOffsetForm::kAnywhere: {
      const ByteRegex* regex = signature.search_regex();
      if (regex == nullptr) return false;
      auto bytes = tail_from(0);
      return bytes && regex->matches(*bytes);
    }
    case BodyOffsetForm::kAt: {
      if (length < offset.n) return false;
      const ByteRegex* regex = signature.anchored_regex();
      if (regex == nullptr) return false;
      auto bytes = tail_from(offset.n);
      return bytes && regex->matches(*bytes);
    }
    case BodyOffsetForm::kRange: {
      // Some start s in [n, E] has an anchored match exactly when the leftmost match in the
      // bytes from n begins at or before E: one linear search instead of one per start.
      if (length < offset.n) return false;
      const uint64_t last_start = std::min(saturating_add(offset.n, offset.m), length);
      const ByteRegex* regex = signature.search_regex();
      if (regex == nullptr) return false;
      auto bytes = tail_from(offset.n);
      if (!bytes) return false;
      auto start = regex->leftmost_match_start(*bytes);
      return start && offset.n + *start <= last_start;
    }
    case BodyOffsetForm::kFromEnd: {
      if (length < offset.n) return false;
      const ByteRegex* regex = signature.anchored_regex();
      if (regex == nullptr) return false;
      auto bytes = tail_from(length - offset.n);
      return bytes && regex->matches(*bytes);
    }
  }
  return false;
}

namespace {

// The names of the signatures with the given ids, in ascending id order.
std::vector<std::string> collect_matched_ids(const BodySignatureSet& set,
                                             const std::set<std::size_t>& ids) {
  std::vector<std::string> names;
  names.reserve(ids.size());
  for (std::size_t id : ids) names.push_back(set.signatures[id].name);
  return names;
}

}  // namespace

Result<std::vector<std::string>> match_body_signatures(const BodySignatureSet& set,
                                                       std::span<const std::byte> bytes,
                                                       const std::atomic<bool>* cancel) {
  SpanByteSource source(bytes);
  BodyMatchStream stream(set, source, cancel);
  stream.feed(bytes, 0, 0);
  return stream.finish();
}

BodyMatchStream::BodyMatchStream(const BodySignatureSet& set, ByteSource& source,
                                 const std::atomic<bool>* cancel)
    : set_(set) {
  if (set.automaton && source.size() > 0) run_ = std::make_unique<MatchRun>(set, source, cancel);
}

BodyMatchStream::~BodyMatchStream() = default;

std::size_t BodyMatchStream::carried_bytes() const {
  return set_.automaton ? set_.automaton->longest_literal() - 1 : 0;
}

void BodyMatchStream::feed(std::span<const std::byte> piece, uint64_t offset, std::size_t carried) {
  if (!run_ || error_ || run_->cancelled()) return;
  run_->present().mark_piece(piece.subspan(carried));
  auto scanned =
      set_.automaton->scan_groups(piece, &MatchRun::on_occurrence, run_.get(), offset, carried);
  if (!scanned) error_ = scanned.error().wrap("matching body signatures");
}

Result<std::vector<std::string>> BodyMatchStream::finish() {
  if (error_) return fail(*error_);
  if (!run_) return std::vector<std::string>{};
  run_->present().pieces_done();
  try {
    if (run_->cancelled()) throw Cancelled{};
    std::set<std::size_t> matched = run_->finish();
    if (run_->cancelled()) throw Cancelled{};
    return collect_matched_ids(set_, matched);
  } catch (const Cancelled&) {
    return fail("matching body signatures: the scan was stopped");
  }
}

}  // namespace brackwen
