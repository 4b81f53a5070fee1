// Local calendar dates and times over the system's time-zone rules.
//
// An instant is whole Unix seconds. Its local date-time is the instant moved by the offset in
// force at it (platform/local_time.h). The reverse, the instants at which a local date-time
// occurs, is worked out here by testing the offsets in force around it: a local time occurs
// once, twice (clocks set back) or not at all (clocks set forward). Pure functions of their
// arguments and of the system's rules; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace brackwen {

// An instant together with the local UTC offset in force at it.
struct ZonedTime {
  int64_t unix_seconds = 0;
  int32_t utc_offset = 0;  // seconds east of UTC

  bool operator==(const ZonedTime&) const = default;
};

// `unix_seconds` with the offset the local rules give it.
ZonedTime zoned_time_at(int64_t unix_seconds);

// The local calendar date of `time`.
std::chrono::local_days local_date_of(const ZonedTime& time);

// The earliest instant whose local date-time is `local`; none when that local time does not
// occur (it falls into a gap where clocks were set forward).
std::optional<int64_t> earliest_instant_of(std::chrono::local_seconds local);

// The offset in the form "UTC+01:00", "UTC-05:00", "UTC+00:00".
std::string utc_offset_text(int32_t utc_offset);

}  // namespace brackwen
