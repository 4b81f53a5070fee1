// The scan schedule: a daily or weekly scan at a fixed local time.
//
// A Schedule is a plain value kept in the settings and sent by the page. It is read from a JSON
// object by key or from an array of its fields in order, and written as an object with its nine
// keys in declaration order. Reading validates nothing beyond the JSON types: a schedule read
// from the settings file is used as it stands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json_fwd.h"

namespace brackwen {

// How often a schedule repeats; written as "day" and "week".
enum class Every : uint8_t { kDay, kWeek };

struct Schedule {
  bool on = false;  // the schedule is active
  Every every = Every::kDay;
  uint8_t weekday = 0;  // 0 = Monday ... 6 = Sunday; weekly schedules only
  uint8_t hour = 0;     // local time
  uint8_t minute = 0;
  std::string kind;         // "quick" or "full": a ScanKind as scan_kind_text() writes it
  bool quarantine = false;  // the scheduled scan moves detections into the vault
  bool catch_up = true;     // a missed slot may still start later
  uint64_t since_unix = 0;  // saved at this instant; no slot at or before it is due

  bool operator==(const Schedule&) const = default;
};

// The object form: on, every, weekday, hour, minute, kind, quarantine, catch_up, since_unix.
Json schedule_to_value(const Schedule& schedule);

// Reads either form. `on`, `every`, `hour`, `minute` and `kind` are required (the first missing
// one is named); the others take their defaults. Fails on a wrong type (a negative or fractional
// `since_unix` among them: it is an unsigned 64-bit number), a number out of range,
// an unknown `every` or an array of more than nine values.
Result<Schedule> deserialize_schedule(const Json& value);

// What a user may save: none when acceptable, else the first failing check's message ("the
// time must be between 00:00 and 23:59", "the weekday must be 0 (Monday) to 6 (Sunday)" (daily
// schedules too), "a scheduled scan is quick or full"). `on`, `every`, `quarantine`,
// `catch_up` and `since_unix` are not checked.
std::optional<std::string> validate_schedule(const Schedule& schedule);

}  // namespace brackwen
