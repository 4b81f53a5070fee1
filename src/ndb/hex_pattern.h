// Translation of a ClamAV hexadecimal body pattern into a bytes regular expression.
//
// Supported elements: fixed bytes ("4d"), any byte ("??"), nibble wildcards ("4?", "?4"),
// "*", the gaps {n} {-m} {n-m} {n-} and their [..] forms (each number at most 256), and
// alternatives of byte-wise elements "(4142|43??)". Along the way the translation finds the
// longest run of fixed bytes and takes from it the literal (4 to 16 bytes) that a
// multi-pattern matcher looks for. Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ndb/body_skip_reason.h"

namespace brackwen {

struct TranslatedPattern {
  std::string regex;    // begins "(?s-u)"
  std::string literal;  // 4 to 16 bytes
  bool bounded = true;  // the pattern can only match a bounded number of bytes
  uint64_t before = 0;  // at most this many matched bytes precede the literal (when bounded)
  uint64_t after = 0;   // at most this many follow it (when bounded)
  bool operator==(const TranslatedPattern&) const = default;
};

// The regular-expression text of one byte position and, for a fixed byte, its value.
struct PatternByte {
  std::string regex;
  std::optional<uint8_t> fixed;
  bool operator==(const PatternByte&) const = default;
};

// The pattern translated; or kPatternNotSupported (a form outside the list above),
// kNoFixedRun (no run of 4 fixed bytes) or kGapTooLarge (a gap number above 256).
std::expected<TranslatedPattern, BodySkipReason> translate_hex_pattern(std::string_view pattern);

// One byte position written as two characters ("4d", "??", "4?", "?4", either case); or
// kPatternNotSupported.
std::expected<PatternByte, BodySkipReason> pattern_byte_to_regex(char first, char second);

// The 16 byte values whose low four bits equal `low_nibble` (0 to 15), ascending.
std::array<uint8_t, 16> nibble_byte_values(uint8_t low_nibble);

}  // namespace brackwen
