/*
 * Reads the system clock in whole seconds, signed or held at 0.
 */
#include "base/clock.h"

#include <chrono>

namespace brackwen {

int64_t unix_seconds_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // floor, unlike duration_cast, turns -0.5 s into -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(since_epoch).count();
}

uint64_t unix_now() {
  const int64_t seconds = unix_seconds_now();
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

}  // namespace brackwen
