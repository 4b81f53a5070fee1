/*
 * Converts schedules to and from JSON through one field table, which both directions share, and
 * checks separately what a user may save.
 */
#include "schedule/schedule.h"

#include <array>
#include <string_view>

#include "base/record_fields.h"
#include "schedule/scan_kind.h"

namespace brackwen {
namespace {

constexpr std::array<std::string_view, 2> kEveryNames = {"day", "week"};

// The order of entries is also the order of the array form, so moving one changes what a stored
// array means.
constexpr auto kScheduleFields = named_record_fields(
    "Schedule", required("on", &Schedule::on),
    required<NamedEnumCodec<Every, kEveryNames>>("every", &Schedule::every),
    defaulted("weekday", &Schedule::weekday, 0), required("hour", &Schedule::hour),
    required("minute", &Schedule::minute), required("kind", &Schedule::kind),
    defaulted("quarantine", &Schedule::quarantine, false),
    defaulted("catch_up", &Schedule::catch_up, true),
    defaulted("since_unix", &Schedule::since_unix, 0));

}  // namespace

Json schedule_to_value(const Schedule& schedule) { return kScheduleFields.write(schedule); }

Result<Schedule> deserialize_schedule(const Json& value) { return kScheduleFields.read(value); }

std::optional<std::string> validate_schedule(const Schedule& schedule) {
  // The fields are unsigned, so upper bounds are enough: 23:59 passes, 24:00 fails.
  if (schedule.hour > 23 || schedule.minute > 59) return "the time must be between 00:00 and 23:59";
  if (schedule.weekday > 6) return "the weekday must be 0 (Monday) to 6 (Sunday)";
  const Result<ScanKind> kind = parse_scan_kind(schedule.kind);
  // "folder" parses as a kind, so it needs its own refusal; a Schedule has no field naming a
  // folder.
  if (!kind || *kind == ScanKind::kFolder) return "a scheduled scan is quick or full";
  return std::nullopt;
}

}  // namespace brackwen
