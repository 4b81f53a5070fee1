#include <time.h>

#include <limits>

#include "platform/local_time.h"

namespace brackwen {

int32_t local_utc_offset(int64_t unix_seconds) {
  if (unix_seconds < std::numeric_limits<time_t>::min() ||
      unix_seconds > std::numeric_limits<time_t>::max()) {
    return 0;
  }
  // localtime_r need not look at TZ again by itself; tzset() does, and is cheap when TZ is
  // unchanged.
  tzset();
  const time_t instant = static_cast<time_t>(unix_seconds);
  struct tm local {};
  if (localtime_r(&instant, &local) == nullptr) return 0;
  return static_cast<int32_t>(local.tm_gmtoff);
}

}  // namespace brackwen
