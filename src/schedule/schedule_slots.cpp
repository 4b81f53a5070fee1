/*
 * Computes slots date by date from a schedule and an instant. Both searches start at today's local
 * date and test one date at a time, backwards for the due slot and forwards for the next one, and
 * the same conversion to an instant serves both.
 */
#include "schedule/schedule_slots.h"

namespace brackwen {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::local_days;
using std::chrono::minutes;

// Dates looked at on either side of today, today included.
constexpr int kDatesLookedAt = 9;

// The schedule's slot on `date`, when the schedule runs on that date and it has one.
std::optional<int64_t> slot_on(const Schedule& schedule, local_days date) {
  // iso_encoding() runs from 1 (Monday) to 7 (Sunday), so Sunday gives 7 - 1 = 6. A weekday above
  // 6 matches no date.
  if (schedule.every == Every::kWeek &&
      std::chrono::weekday(date).iso_encoding() - 1 != schedule.weekday) {
    return std::nullopt;
  }
  return slot_time(date, schedule.hour, schedule.minute);
}

}  // namespace

std::optional<int64_t> slot_time(local_days date, unsigned hour, unsigned minute) {
  if (hour >= 24 || minute >= 60) return std::nullopt;
  const std::chrono::local_seconds base = date + hours(hour) + minutes(minute);
  // With clocks set forward from 02:00 to 03:00, 02:30 does not occur, and the 30-minute shift
  // gives 03:00.
  for (minutes shift : {minutes(0), minutes(30), minutes(60), minutes(90)}) {
    if (auto instant = earliest_instant_of(base + shift)) return instant;
  }
  return std::nullopt;
}

std::optional<int64_t> due_slot(const Schedule& schedule, std::optional<int64_t> handled,
                                const ZonedTime& now) {
  if (!schedule.on) return std::nullopt;
  const local_days today = local_date_of(now);
  std::optional<int64_t> latest;
  // Dates run backwards, so the first slot not after now is the latest. A weekly slot later today
  // needs k = 7.
  for (int k = 0; k < kDatesLookedAt && !latest; ++k) {
    const std::optional<int64_t> slot = slot_on(schedule, today - days(k));
    if (slot && *slot <= now.unix_seconds) latest = slot;
  }
  if (!latest) return std::nullopt;
  if (handled && *latest <= *handled) return std::nullopt;
  // The sign is tested first because the cast would turn a negative slot into a huge number.
  if (*latest < 0 || static_cast<uint64_t>(*latest) <= schedule.since_unix) return std::nullopt;
  if (!schedule.catch_up && now.unix_seconds - *latest > kNoCatchUpSeconds) return std::nullopt;
  return latest;
}

std::optional<int64_t> next_slot(const Schedule& schedule, const ZonedTime& now) {
  if (!schedule.on) return std::nullopt;
  const local_days today = local_date_of(now);
  for (int k = 0; k < kDatesLookedAt; ++k) {
    const std::optional<int64_t> slot = slot_on(schedule, today + days(k));
    if (slot && *slot > now.unix_seconds) return slot;
  }
  return std::nullopt;
}

}  // namespace brackwen
