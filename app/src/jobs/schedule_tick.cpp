#include "jobs/schedule_tick.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "jobs/scan_job.h"
#include "platform/environment.h"
#include "schedule/schedule_slots.h"

namespace brackwen {
namespace {

// Why a due slot cannot start now, or none.
std::optional<std::string> waiting_reason(const App& app) {
  {
    std::lock_guard lock(app.load_status.mutex);
    if (is_loading(app.load_status.value)) return "waiting for the signatures to load";
  }
  if (!app.current_engines()) return "waiting for signatures: there are none yet";
  {
    std::lock_guard lock(app.update.mutex);
    if (app.update.value.slot.running()) return "waiting for the signature update to finish";
  }
  std::lock_guard lock(app.scan_job.mutex);
  if (app.scan_slot.running()) {
    return "waiting for the scan that is running";
  }
  return std::nullopt;
}

void store_handled(App& app, std::optional<int64_t> handled) {
  std::lock_guard lock(app.settings.mutex);
  app.settings.value.schedule_handled = handled;
}

// start_scan() for the slot; an exception on the way counts as a refusal, so that the handled
// mark is always given back when no scan started.
Status start_scheduled_scan(const std::shared_ptr<App>& app, const Schedule& schedule, int64_t slot,
                            const JobThreadStarter& start_thread) {
  try {
    Result<ScanKind> kind = parse_scan_kind(schedule.kind);
    if (!kind) return fail(std::move(kind.error()));
    return start_scan(app, {.kind = *kind, .quarantine = schedule.quarantine, .slot = slot},
                      start_thread);
  } catch (const std::exception& error) {
    return fail("{}", error.what());
  }
}

void sleep_tick_period(uint64_t seconds) {
  if (seconds == 0) {
    std::this_thread::yield();
    return;
  }
  while (seconds > 0) {
    const std::chrono::seconds step = tick_sleep_step(seconds);
    std::this_thread::sleep_for(step);
    seconds -= static_cast<uint64_t>(step.count());
  }
}

// Replaces App.schedule_note with `text`, under its lock.
void set_schedule_note(App& app, std::string text) { app.schedule_note.store(std::move(text)); }

// The note for a pass that ended in an exception. When not even the note can be made (out of
// memory), nothing is noted and the next pass runs all the same.
void note_failed_pass(App& app, const std::exception_ptr& failure) noexcept {
  try {
    std::string cause = "an unexpected failure";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      cause = error.what();
    } catch (...) {
    }
    set_schedule_note(app, "the schedule check failed: " + cause);
  } catch (...) {
  }
}

}  // namespace

uint64_t schedule_tick_period(const std::optional<std::string>& text) {
  if (!text) return kDefaultTickSeconds;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return kDefaultTickSeconds;
  }
  uint64_t seconds = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  if (error != std::errc() || end != digits.data() + digits.size()) return kDefaultTickSeconds;
  return seconds;
}

std::chrono::seconds tick_sleep_step(uint64_t remaining) {
  return std::chrono::seconds(
      std::min<uint64_t>(remaining, static_cast<uint64_t>(kLongestTickSleep.count())));
}

void schedule_tick_pass(const std::shared_ptr<App>& app, const ZonedTime& now,
                        const JobThreadStarter& start_thread) {
  std::optional<Schedule> schedule;
  std::optional<int64_t> handled;
  {
    std::lock_guard lock(app->settings.mutex);
    schedule = app->settings.value.schedule;
    handled = app->settings.value.schedule_handled;
  }
  if (!schedule) return;
  const std::optional<int64_t> slot = due_slot(*schedule, handled, now);
  if (!slot) {
    app->schedule_note.store(std::nullopt);
    return;
  }
  if (std::optional<std::string> reason = waiting_reason(*app)) {
    set_schedule_note(*app, std::move(*reason));
    return;
  }
  // Marked before the start: a second pass, or a restart during the scan, never starts it again.
  // A mark that cannot be saved holds in memory all the same (the schedule status says so).
  store_handled(*app, *slot);
  save_settings(*app);
  Status started = start_scheduled_scan(app, *schedule, *slot, start_thread);
  if (started) {
    app->schedule_note.store(std::nullopt);
    return;
  }
  store_handled(*app, handled);
  save_settings(*app);
  set_schedule_note(*app, "not started yet: " + started.error().full_text());
}

void schedule_tick(std::shared_ptr<App> app) {
  for (;;) {
    try {
      sleep_tick_period(schedule_tick_period(env_var("BRACKWEN_SCHEDULE_TICK")));
      schedule_tick_pass(app, zoned_time_at(unix_seconds_now()));
    } catch (...) {
      note_failed_pass(*app, std::current_exception());
    }
  }
}

}  // namespace brackwen
