// Wall-clock time as whole Unix seconds.
#pragma once

#include <cstdint>

namespace brackwen {

// The current time in whole seconds since 1970-01-01 UTC, rounded down; negative for a clock
// that reads before 1970.
int64_t unix_seconds_now();

// The current time in whole seconds since 1970-01-01 UTC; 0 when the clock reads before 1970.
uint64_t unix_now();

}  // namespace brackwen
