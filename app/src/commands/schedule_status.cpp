/*
 * Reports the stored schedule with its next and due slots and recent runs, and stores a new one.
 * Both commands build their answer in schedule_status_at() from an instant passed in, so all slots
 * in one answer are computed for the same time.
 */
#include "commands/schedule_status.h"

#include <algorithm>
#include <vector>

#include "base/clock.h"
#include "jobs/scan_job.h"
#include "schedule/schedule_slots.h"
#include "schedule/scheduled_run.h"

namespace brackwen {
namespace {

Json optional_value(const std::optional<int64_t>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The slot of the scheduled scan that is still running, if any.
std::optional<int64_t> running_slot(const App& app) {
  std::lock_guard lock(app.scan_job.mutex);
  const std::shared_ptr<ScanJob>& job = app.scan_job.value;
  // Having a job is not enough: the slot must also be running, or a finished scan would still be
  // reported.
  if (job && app.scan_slot.running()) return job->scheduled_slot;
  return std::nullopt;
}

}  // namespace

Json schedule_status_at(App& app, const ZonedTime& now) {
  std::optional<Schedule> schedule;
  std::optional<int64_t> handled;
  {
    // Schedule and handled slot are copied under one lock, so the due slot is never computed from
    // a mixed pair.
    std::lock_guard lock(app.settings.mutex);
    schedule = app.settings.value.schedule;
    handled = app.settings.value.schedule_handled;
  }
  const std::optional<int64_t> next = schedule ? next_slot(*schedule, now) : std::nullopt;
  const std::optional<int64_t> due = schedule ? due_slot(*schedule, handled, now) : std::nullopt;
  const std::optional<int64_t> running = running_slot(app);

  std::vector<ScheduledRun> runs = read_scheduled_runs(app.data_home);
  // Runs are read oldest first, so reversing must come before cutting. Of 13 runs the 3 oldest are
  // dropped; with 4, the minimum keeps resize() from padding the list with empty runs.
  std::reverse(runs.begin(), runs.end());
  runs.resize(std::min(runs.size(), kStatusRuns));
  const std::optional<std::string> note =
      due ? app.schedule_note.copy() : std::optional<std::string>();

  Json status = Json::object();
  status["schedule"] = schedule ? schedule_to_value(*schedule) : Json(nullptr);
  status["next_unix"] = optional_value(next);
  status["due_slot"] = optional_value(due);
  status["waiting"] = note ? Json(*note) : Json(nullptr);
  status["runs"] = scheduled_run_views(runs, running);
  status["zone"] = utc_offset_text(now.utc_offset);
  const std::optional<std::string> unsaved = app.settings_unsaved.copy();
  status["unsaved"] = unsaved ? Json(*unsaved) : Json(nullptr);
  return status;
}

Json schedule_status_json(App& app) {
  return schedule_status_at(app, zoned_time_at(unix_seconds_now()));
}

Result<Json> set_schedule_at(App& app, Schedule schedule, const ZonedTime& now) {
  // The refusal is passed as an argument to "{}", so braces in it are not read as format fields.
  if (std::optional<std::string> refused = validate_schedule(schedule)) return fail("{}", *refused);
  // Clamps before the cast: -5 becomes 0, where a direct cast to unsigned would wrap to a huge
  // time.
  schedule.since_unix = static_cast<uint64_t>(std::max<int64_t>(now.unix_seconds, 0));
  {
    // The lock must end before schedule_status_at(), which locks the same mutex again on this
    // thread.
    std::lock_guard lock(app.settings.mutex);
    app.settings.value.schedule = std::move(schedule);
  }
  save_settings(app);
  return schedule_status_at(app, now);
}

Result<Json> set_schedule(App& app, Schedule schedule) {
  return set_schedule_at(app, std::move(schedule), zoned_time_at(unix_seconds_now()));
}

}  // namespace brackwen
