// The schedule commands: schedule_set stores a new Schedule, schedule_status reports it.
//
// The status object, keys in this order: "schedule" (the stored Schedule or null), "next_unix"
// (the next slot after now of a stored schedule that is on, whatever has been handled, or
// null), "due_slot" (the slot that is due now, or null), "waiting" (while a slot is due, the
// schedule note or null), "runs" (the ten newest scheduled runs, newest first, each with its
// "state"), "zone" (the local UTC offset now, as "UTC+01:00") and "unsaved" (App.settings_unsaved:
// why the schedule in effect, or its handled slot, is not the one app-settings.json keeps, or
// null). Each App field is read under its own lock, one at a time.
#pragma once

#include "base/error.h"
#include "base/json_fwd.h"
#include "schedule/schedule.h"
#include "schedule/zoned_time.h"
#include "state/app.h"

namespace brackwen {

// The scheduled runs the status shows at most.
inline constexpr size_t kStatusRuns = 10;

// Body of `schedule_status` at the instant `now`. Never fails.
Json schedule_status_at(App& app, const ZonedTime& now);

// Body of `schedule_status`: schedule_status_at() the current time.
Json schedule_status_json(App& app);

// Body of `schedule_set` at the instant `now`: fails with the validation message alone and
// stores nothing, else stores `schedule` with `since_unix` = now (0 before 1970) in place of the
// stored one, leaves the handled slot as it is, saves the settings and answers the status. When
// the settings cannot be saved, the schedule stands in memory and the status says so under
// "unsaved".
Result<Json> set_schedule_at(App& app, Schedule schedule, const ZonedTime& now);

// Body of `schedule_set`: set_schedule_at() the current time.
Result<Json> set_schedule(App& app, Schedule schedule);

}  // namespace brackwen
