#include "ndb/body_match.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <optional>

#include "ndb/internal/saturating.h"

namespace brackwen {
namespace {

using ndb_internal::saturating_add;

struct Window {
  uint64_t start;
  uint64_t end;
};

bool window_matches(const BodySignature& signature, std::span<const std::byte> bytes,
                    const Window& window) {
  const ByteRegex* regex = signature.search_regex();
  return regex != nullptr && regex->matches(bytes.subspan(window.start, window.end - window.start));
}

// Whether the buffer fits each target, worked out once per call on first need.
class TargetFit {
 public:
  explicit TargetFit(std::span<const std::byte> bytes) : bytes_(bytes) {}
  bool fits(BodyTarget target) {
    auto& known = fit_[static_cast<std::size_t>(target)];
    if (!known) known = matches_target_type(target, bytes_);
    return *known;
  }

 private:
  std::span<const std::byte> bytes_;
  std::array<std::optional<bool>, 11> fit_{};  // by ClamAV code
};

// The state of one match call, fed by the literal pass.
class MatchRun {
 public:
  MatchRun(const BodySignatureSet& set, std::span<const std::byte> bytes)
      : set_(set), bytes_(bytes), targets_(bytes) {}

  static void on_occurrence(void* run, const LiteralOccurrence& occurrence) {
    static_cast<MatchRun*>(run)->add(occurrence);
  }

  // Checks what the pass left: the open windows, then the signatures tested as a whole.
  std::set<std::size_t> finish() && {
    for (const auto& [id, window] : pending_)
      if (!matched_.contains(id) && window_matches(set_.signatures[id], bytes_, window))
        matched_.insert(id);
    for (std::size_t id : to_verify_)
      if (verify_body_signature(set_.signatures[id], bytes_)) matched_.insert(id);
    return std::move(matched_);
  }

 private:
  void add(const LiteralOccurrence& occurrence) {
    const std::size_t id = occurrence.id;
    if (matched_.contains(id) || to_verify_.contains(id) || excluded_.contains(id)) return;
    const BodySignature& signature = set_.signatures[id];
    if (signature.offset.form != BodyOffsetForm::kAnywhere || !signature.window) {
      to_verify_.insert(id);
      return;
    }
    const uint64_t length = bytes_.size();
    Window window{occurrence.start - std::min<uint64_t>(occurrence.start, signature.window->before),
                  std::min(saturating_add(occurrence.end, signature.window->after), length)};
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
      // Occurrences arrive in order of their end; the lower start only guards against a
      // matcher that reports them otherwise.
      open.start = std::min(open.start, window.start);
      open.end = std::max(open.end, window.end);
      return;
    }
    Window closed = open;
    open = window;
    if (window_matches(signature, bytes_, closed)) {
      matched_.insert(id);
      pending_.erase(pending);
    }
  }

  const BodySignatureSet& set_;
  std::span<const std::byte> bytes_;
  TargetFit targets_;
  std::set<std::size_t> matched_;
  std::map<std::size_t, Window> pending_;
  std::set<std::size_t> excluded_;
  std::set<std::size_t> to_verify_;
};

}  // namespace

bool verify_body_signature(const BodySignature& signature, std::span<const std::byte> bytes) {
  if (!matches_target_type(signature.target, bytes)) return false;
  const uint64_t length = bytes.size();
  const BodyOffset& offset = signature.offset;
  switch (offset.form) {
    case BodyOffsetForm::kAnywhere: {
      const ByteRegex* regex = signature.search_regex();
      return regex != nullptr && regex->matches(bytes);
    }
    case BodyOffsetForm::kAt: {
      if (length < offset.n) return false;
      const ByteRegex* regex = signature.anchored_regex();
      return regex != nullptr && regex->matches(bytes.subspan(offset.n));
    }
    case BodyOffsetForm::kRange: {
      // Some start s in [n, E] has an anchored match exactly when the leftmost match in the
      // bytes from n begins at or before E: one linear search instead of one per start.
      if (length < offset.n) return false;
      const uint64_t last_start = std::min(saturating_add(offset.n, offset.m), length);
      const ByteRegex* regex = signature.search_regex();
      if (regex == nullptr) return false;
      auto start = regex->leftmost_match_start(bytes.subspan(offset.n));
      return start && offset.n + *start <= last_start;
    }
    case BodyOffsetForm::kFromEnd: {
      if (length < offset.n) return false;
      const ByteRegex* regex = signature.anchored_regex();
      return regex != nullptr && regex->matches(bytes.subspan(length - offset.n));
    }
  }
  return false;
}

std::vector<std::string> collect_matched_ids(const BodySignatureSet& set,
                                             const std::set<std::size_t>& ids) {
  std::vector<std::string> names;
  names.reserve(ids.size());
  for (std::size_t id : ids) names.push_back(set.signatures[id].name);
  return names;
}

Result<std::vector<std::string>> match_body_signatures(const BodySignatureSet& set,
                                                       std::span<const std::byte> bytes) {
  if (!set.automaton || bytes.empty()) return std::vector<std::string>{};
  MatchRun run(set, bytes);
  if (auto scanned = set.automaton->scan(bytes, &MatchRun::on_occurrence, &run); !scanned)
    return fail(scanned.error().wrap("matching body signatures"));
  return collect_matched_ids(set, std::move(run).finish());
}

}  // namespace brackwen
