#include "schedule/zoned_time.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/local_time.h"

namespace brackwen {
namespace {

// Every offset the zone files hold lies within this distance of UTC.
constexpr int64_t kOffsetReach = 17 * 3600;
// Offsets are sampled this far apart around a local time; no offset stays in force for less.
constexpr int64_t kSampleStep = 3600;

// The distinct offsets in force at some instant that could carry the local time `local`.
std::vector<int32_t> offsets_around(int64_t local) {
  std::vector<int32_t> offsets;
  for (int64_t at = local - kOffsetReach; at <= local + kOffsetReach; at += kSampleStep) {
    const int32_t offset = local_utc_offset(at);
    if (std::find(offsets.begin(), offsets.end(), offset) == offsets.end()) {
      offsets.push_back(offset);
    }
  }
  return offsets;
}

}  // namespace

ZonedTime zoned_time_at(int64_t unix_seconds) {
  return ZonedTime{unix_seconds, local_utc_offset(unix_seconds)};
}

std::chrono::local_days local_date_of(const ZonedTime& time) {
  const std::chrono::local_seconds local{std::chrono::seconds(time.unix_seconds + time.utc_offset)};
  return std::chrono::floor<std::chrono::days>(local);
}

std::optional<int64_t> earliest_instant_of(std::chrono::local_seconds local) {
  const int64_t local_seconds = local.time_since_epoch().count();
  std::optional<int64_t> earliest;
  for (int32_t offset : offsets_around(local_seconds)) {
    // The local time occurs under `offset` exactly when that offset is in force at the instant
    // it names.
    const int64_t instant = local_seconds - offset;
    if (local_utc_offset(instant) != offset) continue;
    if (!earliest || instant < *earliest) earliest = instant;
  }
  return earliest;
}

std::string utc_offset_text(int32_t utc_offset) {
  const int32_t magnitude = std::abs(utc_offset);
  return fmt::format("UTC{}{:02}:{:02}", utc_offset < 0 ? '-' : '+', magnitude / 3600,
                     magnitude % 3600 / 60);
}

}  // namespace brackwen
