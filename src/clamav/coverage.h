// Coverage: what one load of a ClamAV database folder took in and what it set aside.
//
// Plain values, thread-compatible. The JSON form is stored in the index header and shown by
// the signature views.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "clamav/cvd_header.h"

namespace brackwen {

struct Coverage {
  // One header per container read, in load order.
  std::vector<CvdHeader> containers;
  // Per lower-case extension: (taken in and in effect, not taken in). For hash lists, lines
  // loaded versus lines refused plus entries marked by the ignore list; for body signatures,
  // signatures parsed versus lines skipped plus signatures dropped after parsing.
  std::map<std::string, std::pair<uint64_t, uint64_t>> by_type;
  // Per body-signature skip reason text: lines or signatures skipped.
  std::map<std::string, uint64_t> ndb_skips;
  // Per kind of container member that is not loaded: its lines; "cbc (files)": bytecode members.
  std::map<std::string, uint64_t> unread;
  bool operator==(const Coverage&) const = default;
};

// {"containers": [...], "by_type": {ext: [in, out]}, "ndb_skips": {...}, "unread": {...}}.
Json coverage_to_value(const Coverage& coverage);

// Reads the object back: every key is required ("missing field `{}`"), other keys skipped.
Result<Coverage> coverage_from_value(const Json& value);

}  // namespace brackwen
