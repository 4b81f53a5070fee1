#include "jobs/updater_time_limit.h"

#include <atomic>
#include <cstdint>

#include "update/freshclam_run.h"

namespace brackwen {
namespace {

std::atomic<int64_t> stored_seconds{0};  // 0: none stored

}  // namespace

bool set_updater_time_limit(std::chrono::seconds limit) {
  if (limit.count() <= 0) return false;
  int64_t none = 0;
  return stored_seconds.compare_exchange_strong(none, limit.count());
}

std::chrono::seconds updater_time_limit() {
  const int64_t stored = stored_seconds.load();
  return stored > 0 ? std::chrono::seconds(stored) : kUpdaterTimeLimit;
}

}  // namespace brackwen
