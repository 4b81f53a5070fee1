// The schedule thread: wakes at a fixed period, and when a slot of the stored Schedule is due
// either starts its scan or leaves a note in App.schedule_note saying why it waits.
//
// A due slot is marked handled and saved before its scan starts, so a slot is started at most
// once even when the program is closed during the scan; a refused start gives the mark back and
// the slot is tried again at the next pass. The thread reads App.settings, App.load_status,
// App.engines, App.update and App.scan_job each under its own lock, one at a time, and never
// holds one while it saves the settings or starts the scan.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "jobs/job_thread.h"
#include "schedule/zoned_time.h"
#include "state/app.h"

namespace brackwen {

// The period when BRACKWEN_SCHEDULE_TICK does not give one.
inline constexpr uint64_t kDefaultTickSeconds = 30;

// The longest single sleep of the thread; a longer period is slept in steps of at most this, so
// that no period, up to 2^64-1 seconds, overflows a duration.
inline constexpr std::chrono::seconds kLongestTickSleep{3600};

// The tick period in seconds that a value of BRACKWEN_SCHEDULE_TICK gives: an unsigned 64-bit
// decimal number (digits only, one optional leading "+", no overflow); kDefaultTickSeconds for
// none, an empty value or anything else. 0 means no pause between passes.
uint64_t schedule_tick_period(const std::optional<std::string>& text);

// The next sleep of a period with `remaining` seconds left: at most kLongestTickSleep.
std::chrono::seconds tick_sleep_step(uint64_t remaining);

// One pass of the thread at the instant `now`: with no schedule stored it does nothing; with no
// due slot it clears the note; with a due slot it notes the first reason to wait ("waiting for
// the signatures to load", "waiting for signatures: there are none yet", "waiting for the
// signature update to finish", "waiting for the scan that is running"), or marks the slot
// handled, saves the settings and starts the scan (`start_thread` starts its worker); a save that
// fails starts the scan all the same (save_settings() keeps what could not be saved). A refused
// start, or one that throws, puts the handled mark back as it was, saves again and leaves the
// note "not started yet: " with the refusal's message and causes.
void schedule_tick_pass(const std::shared_ptr<App>& app, const ZonedTime& now,
                        const JobThreadStarter& start_thread = start_job_thread);

// The thread body: reads the period afresh, sleeps it (or only yields for 0), runs one pass,
// and again, for as long as the process lives. A pass that fails leaves the note "the schedule
// check failed: {}" and the next pass runs. Never returns.
[[noreturn]] void schedule_tick(std::shared_ptr<App> app);

}  // namespace brackwen
