// Slot arithmetic: when a Schedule's scans are meant to start.
//
// A slot is the instant (whole Unix seconds) of the schedule's hour:minute:00 on one local
// calendar date, turned into an instant by the local time-zone rules of that date. A time that
// occurs twice gives its first instant; a time that does not occur moves on by 30, 60 and 90
// minutes, and a date where none of the four occurs has no slot. Only today and the eight dates
// on either side of it are ever looked at, so a weekly schedule always meets its weekday.
// Pure functions of their arguments and of the system's rules; no state, no locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "schedule/schedule.h"
#include "schedule/zoned_time.h"

namespace brackwen {

// A due slot that has not been started may still start this long after it when catch-up is off.
inline constexpr int64_t kNoCatchUpSeconds = 600;

// The slot at `hour`:`minute` on `date`; none when the hour or minute is out of range or the
// date has no such time.
std::optional<int64_t> slot_time(std::chrono::local_days date, unsigned hour, unsigned minute);

// The slot to start now, if any: the latest slot at or before `now` on today and the eight
// dates before it, unless the schedule is off, that slot is at or before `handled` (the last
// slot started) or `schedule.since_unix`, or catch-up is off and the slot is more than
// kNoCatchUpSeconds old.
std::optional<int64_t> due_slot(const Schedule& schedule, std::optional<int64_t> handled,
                                const ZonedTime& now);

// The first slot strictly after `now` on today and the eight dates after it, whatever has been
// handled; none when the schedule is off or those dates have none.
std::optional<int64_t> next_slot(const Schedule& schedule, const ZonedTime& now);

}  // namespace brackwen
