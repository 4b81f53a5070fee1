// The shape of a translated body pattern, read back from its regular expression.
//
// A pattern is a sequence of pieces: runs of fixed bytes, single bytes from a set (nibble
// wildcards), gaps of any bytes, and groups of alternatives. Every match holds each top-level
// fixed run, at most `max_before` bytes after the match's start and at most `max_after` bytes
// before its end. A matcher can therefore look for a long window's rarest run first and test
// the pattern only around its occurrences; for a pattern without alternatives it can test an
// occurrence directly, piece by piece, at a cost that does not grow with the gaps' widths.
// Pure functions; thread-safe.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brackwen::ndb_internal {

inline constexpr uint64_t kUnboundedSpan = UINT64_MAX;

struct PatternPiece {
  enum class Kind { kFixed, kByteSet, kGap, kAlternatives };
  Kind kind;
  std::string fixed;          // kFixed: one or more bytes
  std::bitset<256> byte_set;  // kByteSet: the values the one byte may take
  uint64_t min = 0, max = 0;  // the bytes the piece spans (kUnboundedSpan: no limit)
};

struct FixedRun {
  std::size_t piece;    // index into the pattern's pieces
  uint64_t max_before;  // the most bytes a match holds before the run (kUnboundedSpan: any)
  uint64_t max_after;   // the most bytes a match holds after the run (kUnboundedSpan: any)
};

struct PatternShape {
  std::vector<PatternPiece> pieces;  // consecutive fixed bytes joined, any-byte runs as gaps
  std::vector<FixedRun> runs;        // the kFixed pieces, in pattern order
  bool direct = false;               // no alternatives and bounded: matches_around() can test it
};

// The shape of `regex`, a text written by the hex-pattern translation. nullopt when the text
// holds a form the translation never writes (then the caller tests the whole window).
std::optional<PatternShape> pattern_shape_of(std::string_view regex);

// Whether a match of the pattern lies within bytes [window_start, window_end) of `bytes` with
// its run `run` (an index into shape.runs) at `at`. REQUIRES: shape.direct.
bool matches_around(const PatternShape& shape, std::size_t run, std::span<const std::byte> bytes,
                    uint64_t window_start, uint64_t window_end, uint64_t at);

}  // namespace brackwen::ndb_internal
