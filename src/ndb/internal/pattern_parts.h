// The fixed byte runs of a translated body pattern, read back from its regular expression.
//
// Every match of a pattern contains each of its top-level fixed runs, at most `max_before`
// bytes after the match's start and at most `max_after` bytes before its end. A matcher can
// therefore look for a window's rarest run first and test the expression only around its
// occurrences, instead of over a long window. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackwen::ndb_internal {

inline constexpr uint64_t kUnboundedSpan = UINT64_MAX;

struct FixedRun {
  std::string bytes;    // one or more fixed bytes
  uint64_t max_before;  // the most bytes a match holds before the run (kUnboundedSpan: any)
  uint64_t max_after;   // the most bytes a match holds after the run (kUnboundedSpan: any)
};

// The top-level fixed runs of `regex`, a text written by the hex-pattern translation, in
// pattern order. nullopt when the text holds a form the translation never writes (then the
// caller has nothing to guide it and tests the whole window).
std::optional<std::vector<FixedRun>> fixed_runs_of(std::string_view regex);

}  // namespace brackwen::ndb_internal
