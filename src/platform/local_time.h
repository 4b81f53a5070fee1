// The local time zone: the offset from UTC that the system's rules put in force at an instant.
//
// This is the one place that asks the system about local time. The calendar arithmetic built on
// it (which instants a local date-time has) is our own, in src/schedule; the C library's guess
// for a local time that occurs twice or not at all is never used. Thread-safe.
#pragma once

#include <cstdint>

namespace brackwen {

// Seconds east of UTC in force at `unix_seconds` (for example 3600 for UTC+01:00), by the local
// rules as the environment gives them now: TZ is read afresh on every call, so a changed TZ
// takes effect at once. An instant the system cannot convert (a year beyond its range) counts
// as UTC, offset 0.
int32_t local_utc_offset(int64_t unix_seconds);

}  // namespace brackwen
