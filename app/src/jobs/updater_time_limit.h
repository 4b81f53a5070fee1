// How long the update job lets the ClamAV updater run.
//
// One process-wide value: kUpdaterTimeLimit, unless the test shell stored a shorter one from its
// --updater-time-limit flag at start-up, before App was built; the window program never stores
// one. The first store wins; reading and storing are thread-safe.
#pragma once

#include <chrono>

namespace brackwen {

// Stores `limit` (positive) as the updater's time limit unless one was stored already. Returns
// true when this call stored it.
bool set_updater_time_limit(std::chrono::seconds limit);

// The stored limit, else kUpdaterTimeLimit. The update job passes it to run_freshclam().
std::chrono::seconds updater_time_limit();

}  // namespace brackwen
