#include "jobs/updater_time_limit.h"

#include "jobs/stored_seconds.h"
#include "update/freshclam_run.h"

namespace brackwen {
namespace {

StoredSeconds stored_limit;

}  // namespace

bool set_updater_time_limit(std::chrono::seconds limit) { return stored_limit.store(limit); }

std::chrono::seconds updater_time_limit() { return stored_limit.value_or(kUpdaterTimeLimit); }

}  // namespace brackwen
