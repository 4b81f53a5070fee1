/*
 * Checks how a `Schedule` becomes JSON, how it is read back and how it is validated. Reading takes
 * an object with named keys or an array in field order, fills in defaults for the optional fields
 * and fails with a message naming the offending field. Validation is a separate, later step: a
 * value that fits its type is read without complaint, and `validate_schedule` then judges ranges
 * and the kind. The cases are tables looped over with `SCOPED_TRACE`, so a failure shows which
 * input caused it.
 */
#include "schedule/schedule.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/matchers.h"

namespace brackwen {
namespace {

using ::brackwen::testing::HasError;
using ::brackwen::testing::HasErrorMessage;
using ::brackwen::testing::IsOk;
using ::testing::HasSubstr;

TEST(ScheduleTest, WritesNineKeysInOrderAndReadsThemBack) {
  // No field is left out, so a dropped or swapped key shows up in the text. `since_unix` is the
  // largest `uint64_t`, 2^64 - 1: a detour through a signed integer or a double would not bring
  // back the same digits.
  const Schedule schedule{.on = true,
                          .every = Every::kWeek,
                          .weekday = 6,
                          .hour = 23,
                          .minute = 59,
                          .kind = "full",
                          .quarantine = true,
                          .catch_up = false,
                          .since_unix = 18446744073709551615u};
  const Json value = schedule_to_value(schedule);
  EXPECT_EQ(to_compact_json(value),
            R"({"on":true,"every":"week","weekday":6,"hour":23,"minute":59,"kind":"full",)"
            R"("quarantine":true,"catch_up":false,"since_unix":18446744073709551615})");
  EXPECT_EQ(deserialize_schedule(value), schedule);
}

TEST(ScheduleTest, OptionalFieldsTakeTheirDefaultsInBothForms) {
  // The object leaves out `weekday` and carries a key `other` that no field has, which must not
  // fail the read. The array stops after its sixth element. It has to spell out weekday 0, because
  // `hour` and `minute` come after it and positions cannot be skipped.
  for (const char* text : {R"({"on": true, "every": "day", "hour": 9, "minute": 0,
                               "kind": "quick", "other": {"x": 1}})",
                           R"([true, "day", 0, 9, 0, "quick"])"}) {
    SCOPED_TRACE(text);
    auto schedule = deserialize_schedule(*parse_json(text));
    ASSERT_THAT(schedule, IsOk());
    EXPECT_EQ(schedule->weekday, 0);
    EXPECT_FALSE(schedule->quarantine);
    EXPECT_TRUE(schedule->catch_up);
    EXPECT_EQ(schedule->since_unix, 0);
  }
}

// Fields are checked in their declared order, so the first problem is the one reported: the object
// without `hour` and `kind` complains about `hour`. `[true, "day"]` passes over the absent
// `weekday`, which has a default, and also stops at `hour`. Two numbers sit just past a type's
// limit: 256 for an 8-bit hour, and 2^64 for `since_unix`, which must fail instead of wrapping to
// 0.
TEST(ScheduleTest, RejectsMissingFieldsWrongTypesAndBadValues) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"every": "day", "hour": 9, "minute": 0, "kind": "quick"})", "missing field `on`"},
      {R"({"on": true, "every": "day", "minute": 0})", "missing field `hour`"},
      {R"([true, "day"])", "missing field `hour`"},
      {"[]", "missing field `on`"},
      {R"({"on": true, "every": "Day", "hour": 9, "minute": 0, "kind": "quick"})",
       "unknown variant `Day`"},
      {R"({"on": true, "every": "day", "hour": 256, "minute": 0, "kind": "quick"})",
       "invalid value 256 for `hour`"},
      {R"({"on": true, "every": "day", "hour": 9.5, "minute": 0, "kind": "quick"})",
       "invalid type for `hour`"},
      {R"({"on": "true", "every": "day", "hour": 9, "minute": 0, "kind": "quick"})",
       "invalid type for `on`"},
      {R"({"on": true, "every": "day", "hour": 9, "minute": 0, "kind": "quick",
           "since_unix": 18446744073709551616})",
       "invalid type for `since_unix`"},
      // An unsigned number: a negative one is of the wrong type.
      {R"({"on": true, "every": "day", "hour": 9, "minute": 0, "kind": "quick",
           "since_unix": -1})",
       "invalid type for `since_unix`"},
      {R"([true, "day", 0, 9, 0, "quick", false, true, -1700000000])",
       "invalid type for `since_unix`"},
      {"[true, \"day\", 0, 9, 0, \"quick\", false, true, 0, 1]",
       "expected struct Schedule with 9 elements"},
      // Null is no value of any field's type, also where a missing field takes a default.
      {R"({"on": true, "every": "day", "hour": null, "minute": 0, "kind": "quick"})",
       "invalid type for `hour`"},
      {R"({"on": true, "every": "day", "weekday": null, "hour": 9, "minute": 0, "kind": "quick"})",
       "invalid type for `weekday`"},
      {R"({"on": true, "every": "day", "hour": 9, "minute": 0, "kind": "quick",
           "quarantine": null})",
       "invalid type for `quarantine`"},
      {R"({"on": true, "every": "day", "hour": 9, "minute": 0, "kind": "quick",
           "catch_up": null})",
       "invalid type for `catch_up`"},
      {R"({"on": true, "every": "day", "hour": 9, "minute": 0, "kind": "quick",
           "since_unix": null})",
       "invalid type for `since_unix`"},
      {R"([true, "day", 0, 9, 0, "quick", false, null])", "invalid type for `catch_up`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(deserialize_schedule(*parse_json(c.text)), HasError(HasSubstr(c.error)));
  }
}

// Hour 25 fits the 8-bit field, so it is read as it stands, unlike 256 above; the capitalised kind
// is also let through. Callers that need a usable schedule must run `validate_schedule`
// afterwards.
TEST(ScheduleTest, ReadingDoesNotValidateRanges) {
  auto schedule = deserialize_schedule(
      *parse_json(R"({"on": true, "every": "day", "hour": 25, "minute": 0, "kind": "Quick"})"));
  ASSERT_THAT(schedule, IsOk());
  EXPECT_EQ(schedule->hour, 25);
  // A bare number is neither of the two accepted forms, so no field can be blamed and the message
  // names the struct instead.
  EXPECT_THAT(deserialize_schedule(*parse_json("7")), HasErrorMessage(HasSubstr("Schedule")));
}

// The order of the checks is time, weekday, kind. The case 9:60, weekday 7, "Quick" breaks all
// three and gets the time message; with the minute repaired the weekday message appears, and with
// the weekday repaired too, the one about the kind. `nullopt` means the schedule is valid.
TEST(ScheduleTest, ValidationReturnsTheFirstFailingCheck) {
  const Schedule fine{.on = false, .every = Every::kDay, .hour = 23, .minute = 59, .kind = "full"};
  const struct {
    uint8_t hour, minute, weekday;
    const char* kind;
    std::optional<std::string> error;
  } cases[] = {
      {23, 59, 6, "quick", std::nullopt},
      {24, 0, 0, "quick", "the time must be between 00:00 and 23:59"},
      {9, 60, 7, "Quick", "the time must be between 00:00 and 23:59"},
      {9, 0, 7, "Quick", "the weekday must be 0 (Monday) to 6 (Sunday)"},
      {9, 0, 0, "Quick", "a scheduled scan is quick or full"},
      {9, 0, 0, "folder", "a scheduled scan is quick or full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Schedule schedule = fine;  // daily: the weekday is checked all the same
    schedule.hour = c.hour;
    schedule.minute = c.minute;
    schedule.weekday = c.weekday;
    schedule.kind = c.kind;
    EXPECT_EQ(validate_schedule(schedule), c.error);
  }
}

}  // namespace
}  // namespace brackwen
