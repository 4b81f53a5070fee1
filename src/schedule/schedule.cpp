#include "schedule/schedule.h"

#include "base/record_reader.h"

namespace brackwen {
namespace {

Result<uint8_t> read_u8(const RecordReader& fields, std::string_view field, uint8_t fallback,
                        bool required) {
  const Json* value = fields.find(field);
  if (value == nullptr) {
    if (required) return fail("missing field `{}`", field);
    return fallback;
  }
  auto number = json_u64(*value, field);
  if (!number) return fail(number.error());
  if (*number > 255) return fail("invalid value {} for `{}`, expected 0 to 255", *number, field);
  return static_cast<uint8_t>(*number);
}

Result<Every> read_every(const RecordReader& fields) {
  auto name = fields.text("every");
  if (!name) return fail(name.error());
  if (*name == "day") return Every::kDay;
  if (*name == "week") return Every::kWeek;
  return fail("unknown variant `{}`, expected `day` or `week`", *name);
}

}  // namespace

Json schedule_to_value(const Schedule& schedule) {
  Json value = Json::object();
  value["on"] = schedule.on;
  value["every"] = schedule.every == Every::kDay ? "day" : "week";
  value["weekday"] = schedule.weekday;
  value["hour"] = schedule.hour;
  value["minute"] = schedule.minute;
  value["kind"] = schedule.kind;
  value["quarantine"] = schedule.quarantine;
  value["catch_up"] = schedule.catch_up;
  value["since_unix"] = schedule.since_unix;
  return value;
}

Result<Schedule> deserialize_schedule(const Json& value) {
  auto fields = RecordReader::open(value, {"on", "every", "weekday", "hour", "minute", "kind",
                                           "quarantine", "catch_up", "since_unix"});
  if (!fields) return fail(fields.error().wrap("expected struct Schedule with 9 elements"));
  Schedule schedule;
  auto on = fields->flag("on");
  if (!on) return fail(on.error());
  schedule.on = *on;
  auto every = read_every(*fields);
  if (!every) return fail(every.error());
  schedule.every = *every;
  auto weekday = read_u8(*fields, "weekday", 0, /*required=*/false);
  if (!weekday) return fail(weekday.error());
  schedule.weekday = *weekday;
  auto hour = read_u8(*fields, "hour", 0, /*required=*/true);
  if (!hour) return fail(hour.error());
  schedule.hour = *hour;
  auto minute = read_u8(*fields, "minute", 0, /*required=*/true);
  if (!minute) return fail(minute.error());
  schedule.minute = *minute;
  auto kind = fields->text("kind");
  if (!kind) return fail(kind.error());
  schedule.kind = std::move(*kind);
  auto quarantine = fields->flag_or("quarantine", false);
  if (!quarantine) return fail(quarantine.error());
  schedule.quarantine = *quarantine;
  auto catch_up = fields->flag_or("catch_up", true);
  if (!catch_up) return fail(catch_up.error());
  schedule.catch_up = *catch_up;
  auto since = fields->i64_or("since_unix", 0);
  if (!since) return fail(since.error());
  schedule.since_unix = *since;
  return schedule;
}

std::optional<std::string> validate_schedule(const Schedule& schedule) {
  if (schedule.hour > 23 || schedule.minute > 59) return "the time must be between 00:00 and 23:59";
  if (schedule.weekday > 6) return "the weekday must be 0 (Monday) to 6 (Sunday)";
  if (schedule.kind != "quick" && schedule.kind != "full") return "a scheduled scan is quick or full";
  return std::nullopt;
}

}  // namespace brackwen
