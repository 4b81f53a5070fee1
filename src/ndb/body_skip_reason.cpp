/*
 * Gives each skip reason its fixed report text through one switch; the texts are string literals,
 * so a returned view stays valid for the whole run.
 */
#include "ndb/body_skip_reason.h"

namespace brackwen {

std::string_view body_skip_reason_text(BodySkipReason reason) {
  switch (reason) {
    case BodySkipReason::kMalformedLine:
      return "malformed line";
    case BodySkipReason::kOnIgnoreList:
      return "on the ignore list";
    case BodySkipReason::kTargetNotSupported:
      return "target type not supported";
    case BodySkipReason::kOffsetNotSupported:
      return "offset form not supported";
    case BodySkipReason::kPatternNotSupported:
      return "pattern form not supported";
    case BodySkipReason::kNoFixedRun:
      return "no fixed run of 4+ bytes";
    case BodySkipReason::kPatternTooLarge:
      return "pattern too large to compile";
    case BodySkipReason::kGapTooLarge:
      return "byte gap over 256 (not yet supported)";
  }
  // Reached for a value that is none of the enumerators, such as a number cast to the enum.
  return "unknown reason";
}

}  // namespace brackwen
