/*
 * Checks how daily and weekly schedules turn into moments in Unix seconds, and which slot is due
 * or comes next at a given time. Expected values are written as UTC date-times through utc(), so
 * they do not shift with the zone under test. The zone comes from TZ, which a test sets through
 * in_zone before it asks for local time. Current times are passed in as fixed values, so the tests
 * do not depend on the clock.
 */
#include "schedule/schedule_slots.h"

#include <gtest/gtest.h>

#include "support/scoped_environment.h"

namespace brackwen {
namespace {

using ::brackwen::testing::ScopedEnvironment;
using namespace std::chrono;

// A date on the local calendar, with no zone attached; slot_time reads it in the zone in force.
local_days date(int y, unsigned m, unsigned d) { return local_days(year(y) / m / d); }

// Unix seconds of a UTC date-time.
int64_t utc(int y, unsigned m, unsigned d, int h, int min) {
  const sys_seconds at = sys_days(year(y) / m / d) + hours(h) + minutes(min);
  return at.time_since_epoch().count();
}

class ScheduleSlotsTest : public ::testing::Test {
 protected:
  void in_zone(const char* zone) { environment_.set("TZ", zone); }

  ScopedEnvironment environment_;
};

TEST_F(ScheduleSlotsTest, SlotTimeFollowsEachZonesRules) {
  // The gap rows fit moving on by half hours until the local time exists. Berlin's 02:30 becomes
  // 03:00, and Lord Howe's 02:15 becomes 02:45, not 02:30 where the gap ends. In a repeated hour
  // the earlier moment counts: Berlin's 02:30 on 27 October comes at 00:30 and 01:30 UTC, and
  // 00:30 is taken.
  const struct {
    const char* zone;
    local_days day;
    unsigned hour, minute;
    // No value means no slot. On Apia's skipped day 23:45 is half an hour from a real time and
    // gets one, while 09:00 is fifteen hours away and gets none. Hour 24 is refused, not rolled
    // over into the next day.
    std::optional<int64_t> slot;
    const char* why;
  } cases[] = {
      {"UTC", date(2024, 1, 1), 0, 0, utc(2024, 1, 1, 0, 0), "plain"},
      {"Asia/Kolkata", date(2024, 6, 1), 9, 0, utc(2024, 6, 1, 3, 30), "half-hour offset"},
      {"Europe/Berlin", date(2024, 1, 15), 9, 0, utc(2024, 1, 15, 8, 0), "winter"},
      {"Europe/Berlin", date(2024, 7, 15), 9, 0, utc(2024, 7, 15, 7, 0), "summer"},
      {"Europe/Berlin", date(2024, 3, 31), 2, 30, utc(2024, 3, 31, 1, 0), "gap: 02:30 gives 03:00"},
      {"Europe/Berlin", date(2024, 3, 31), 2, 0, utc(2024, 3, 31, 1, 0), "gap: 02:00 gives 03:00"},
      {"Europe/Berlin", date(2024, 3, 31), 1, 59, utc(2024, 3, 31, 0, 59), "just before the gap"},
      {"Europe/Berlin", date(2024, 10, 27), 2, 30, utc(2024, 10, 27, 0, 30), "repeat: the first"},
      {"America/New_York", date(2024, 3, 10), 2, 30, utc(2024, 3, 10, 7, 0), "gap"},
      {"America/New_York", date(2024, 11, 3), 1, 30, utc(2024, 11, 3, 5, 30), "repeat: EDT"},
      {"Australia/Lord_Howe", date(2024, 10, 6), 2, 0, utc(2024, 10, 5, 15, 30),
       "30-minute gap: 02:00 gives 02:30"},
      {"Australia/Lord_Howe", date(2024, 10, 6), 2, 15, utc(2024, 10, 5, 15, 45),
       "30-minute gap: 02:15 gives 02:45"},
      {"Australia/Lord_Howe", date(2024, 4, 7), 1, 45, utc(2024, 4, 6, 14, 45),
       "30-minute repeat: the first"},
      {"Pacific/Apia", date(2011, 9, 24), 3, 0, utc(2011, 9, 24, 14, 0), "gap: 03:00 gives 04:00"},
      {"Pacific/Apia", date(2011, 12, 29), 23, 45, utc(2011, 12, 30, 9, 45), "before the skip"},
      {"Pacific/Apia", date(2011, 12, 30), 23, 45, utc(2011, 12, 30, 10, 15),
       "skipped day: 23:45 gives 00:15 of the next date"},
      {"Pacific/Apia", date(2011, 12, 30), 9, 0, std::nullopt, "skipped day: no slot"},
      {"America/Sao_Paulo", date(2011, 10, 16), 0, 30, utc(2011, 10, 16, 3, 0), "gap at midnight"},
      {"America/Sao_Paulo", date(2011, 10, 15), 23, 45, utc(2011, 10, 16, 2, 45),
       "23:45 before a gap at midnight"},
      {"America/Sao_Paulo", date(2011, 2, 19), 23, 45, utc(2011, 2, 20, 1, 45),
       "23:45 repeated: the first"},
      {"UTC", date(2024, 1, 1), 24, 0, std::nullopt, "hour out of range"},
      {"UTC", date(2024, 1, 1), 23, 60, std::nullopt, "minute out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.zone << ": " << c.why);
    in_zone(c.zone);
    EXPECT_EQ(slot_time(c.day, c.hour, c.minute), c.slot);
  }
}

TEST_F(ScheduleSlotsTest, ZoneTextIsTheOffsetInForce) {
  // Berlin appears in winter and in summer because the text follows the offset at that moment, not
  // the zone.
  const struct {
    const char* zone;
    int64_t at;
    const char* text;
  } cases[] = {
      {"UTC", utc(2024, 1, 1, 0, 0), "UTC+00:00"},
      {"Europe/Berlin", utc(2024, 1, 1, 0, 0), "UTC+01:00"},
      {"Europe/Berlin", utc(2024, 7, 1, 0, 0), "UTC+02:00"},
      {"America/New_York", utc(2024, 1, 1, 0, 0), "UTC-05:00"},
      {"Asia/Kolkata", utc(2024, 1, 1, 0, 0), "UTC+05:30"},
      {"Australia/Lord_Howe", utc(2024, 6, 1, 0, 0), "UTC+10:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    in_zone(c.zone);
    EXPECT_EQ(utc_offset_text(zoned_time_at(c.at).utc_offset), c.text);
  }
}

// The fields left out keep their defaults. The tests below count on the default catch_up letting a
// late slot run.
const Schedule kDaily{.on = true, .every = Every::kDay, .hour = 9, .minute = 0, .kind = "quick"};

TEST_F(ScheduleSlotsTest, SinceAndHandledHoldASlotBack) {
  in_zone("Europe/Berlin");
  const int64_t nine = utc(2024, 5, 6, 7, 0);  // 09:00 in Berlin
  Schedule saved = kDaily;
  saved.since_unix = nine + 5 * 60;  // saved at 09:05
  const ZonedTime ten_past = zoned_time_at(nine + 10 * 60);
  // Today's 09:00 lies before the moment of saving, so it must not start a scan five minutes after
  // the user saved the schedule.
  EXPECT_EQ(due_slot(saved, std::nullopt, ten_past), std::nullopt);
  EXPECT_EQ(next_slot(saved, ten_past), nine + 86400);
  // A slot is due from its very second; one second earlier there is still nothing, as the check
  // below shows.
  EXPECT_EQ(due_slot(saved, std::nullopt, zoned_time_at(nine + 86400)), nine + 86400);
  EXPECT_EQ(due_slot(saved, std::nullopt, zoned_time_at(nine + 86400 - 1)), std::nullopt);

  const ZonedTime later = zoned_time_at(nine + 3600);
  EXPECT_EQ(due_slot(kDaily, std::nullopt, later), nine);
  // Once the slot at nine has been handled it is not due again, while a handled time one second
  // earlier does not hold it back.
  EXPECT_EQ(due_slot(kDaily, nine, later), std::nullopt);
  EXPECT_EQ(due_slot(kDaily, nine - 1, later), nine);
  Schedule since_slot = kDaily;
  // A slot has to come after since_unix; one at the same second is held back.
  since_slot.since_unix = nine;
  EXPECT_EQ(due_slot(since_slot, std::nullopt, later), std::nullopt);
}

TEST_F(ScheduleSlotsTest, CatchUpOffAllowsTenMinutes) {
  in_zone("America/New_York");
  const int64_t slot = utc(2024, 5, 6, 13, 0);  // 09:00 EDT
  Schedule strict = kDaily;
  strict.catch_up = false;
  EXPECT_EQ(due_slot(strict, std::nullopt, zoned_time_at(slot)), slot);
  // The ten minutes are inclusive: 600 seconds late still runs, 601 does not.
  EXPECT_EQ(due_slot(strict, std::nullopt, zoned_time_at(slot + 600)), slot);
  EXPECT_EQ(due_slot(strict, std::nullopt, zoned_time_at(slot + 601)), std::nullopt);
  EXPECT_EQ(due_slot(kDaily, std::nullopt, zoned_time_at(slot + 601)), slot);
}

TEST_F(ScheduleSlotsTest, WeeklyLooksBackToItsWeekday) {
  in_zone("Europe/Berlin");
  // Monday 2024-05-13, 07:00 local: the latest slot is the Monday before, the next one today.
  const Schedule weekly{
      .on = true, .every = Every::kWeek, .weekday = 0, .hour = 8, .minute = 0, .kind = "full"};
  // Weekdays count from Monday as 0. Berlin is at +2 in May, so 08:00 is 06:00 UTC, an hour after
  // this moment.
  const ZonedTime monday_seven = zoned_time_at(utc(2024, 5, 13, 5, 0));
  EXPECT_EQ(due_slot(weekly, std::nullopt, monday_seven), utc(2024, 5, 6, 6, 0));
  EXPECT_EQ(next_slot(weekly, monday_seven), utc(2024, 5, 13, 6, 0));

  // Sunday at 02:30 on the spring-forward date runs at 03:00, and a week on at 02:30 again.
  const Schedule sunday{
      .on = true, .every = Every::kWeek, .weekday = 6, .hour = 2, .minute = 30, .kind = "quick"};
  const ZonedTime saturday = zoned_time_at(utc(2024, 3, 30, 12, 0));
  EXPECT_EQ(next_slot(sunday, saturday), utc(2024, 3, 31, 1, 0));
  EXPECT_EQ(due_slot(sunday, std::nullopt, saturday), utc(2024, 3, 24, 1, 30));
  // Asked at the very second of a slot, next_slot gives the one after it. From 01:00 UTC on 31
  // March to 00:30 UTC on 7 April is half an hour short of seven days, so adding a fixed week of
  // seconds would miss it.
  EXPECT_EQ(next_slot(sunday, zoned_time_at(utc(2024, 3, 31, 1, 0))), utc(2024, 4, 7, 0, 30));
}

TEST_F(ScheduleSlotsTest, SkippedDayFallsBackToTheDateBefore) {
  in_zone("Pacific/Apia");
  // 2011-12-31 08:00 local (+14): today's 09:00 is ahead, 12-30 never happened, 12-29 decides.
  const ZonedTime now = zoned_time_at(utc(2011, 12, 30, 18, 0));
  EXPECT_EQ(local_date_of(now), date(2011, 12, 31));
  // 09:00 on 12-29 is at offset -10, so 19:00 UTC; 09:00 on 12-31 is at +14, so 19:00 UTC on
  // 12-30. The two slots are only 24 hours apart, though their local dates differ by two.
  EXPECT_EQ(due_slot(kDaily, std::nullopt, now), utc(2011, 12, 29, 19, 0));
  EXPECT_EQ(next_slot(kDaily, now), utc(2011, 12, 30, 19, 0));
}

TEST_F(ScheduleSlotsTest, OffOrUnformableSchedulesHaveNoSlots) {
  in_zone("UTC");
  const ZonedTime now = zoned_time_at(utc(2024, 5, 6, 12, 0));
  Schedule off = kDaily;
  off.on = false;
  Schedule bad_hour = kDaily;
  bad_hour.hour = 25;
  // At noon the 09:00 slot would be due, so for the first schedule only the on flag holds it back.
  // Hour 25 fits no day, so looking at other dates finds nothing either.
  for (const Schedule& schedule : {off, bad_hour}) {
    EXPECT_EQ(due_slot(schedule, std::nullopt, now), std::nullopt);
    EXPECT_EQ(next_slot(schedule, now), std::nullopt);
  }
}

}  // namespace
}  // namespace brackwen
