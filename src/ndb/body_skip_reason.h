// BodySkipReason: why one body-signature line (or a loaded signature) was not kept.
//
// The eight reasons are counted per set (BodySignatureSet::skips) and reported by their text,
// which the database summary shows unchanged. Plain values; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace brackwen {

enum class BodySkipReason : uint8_t {
  kMalformedLine = 0,        // "malformed line"
  kOnIgnoreList = 1,         // "on the ignore list"
  kTargetNotSupported = 2,   // "target type not supported"
  kOffsetNotSupported = 3,   // "offset form not supported"
  kPatternNotSupported = 4,  // "pattern form not supported"
  kNoFixedRun = 5,           // "no fixed run of 4+ bytes"
  kPatternTooLarge = 6,      // "pattern too large to compile"
  kGapTooLarge = 7,          // "byte gap over 256 (not yet supported)"
};

inline constexpr std::size_t kBodySkipReasonCount = 8;

// The reason's report text, as listed beside each value above.
std::string_view body_skip_reason_text(BodySkipReason reason);

}  // namespace brackwen
