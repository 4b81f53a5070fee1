// A process-wide number of seconds that the test shell may store once at start-up, from one of
// its flags, in place of a fixed limit of the product; the window program never stores one.
//
// The first store wins; storing and reading are thread-safe (one atomic).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace brackwen {

class StoredSeconds {
 public:
  // Stores `seconds` (positive) unless a value was stored already. Returns true when this call
  // stored it.
  bool store(std::chrono::seconds seconds) {
    if (seconds.count() <= 0) return false;
    int64_t none = 0;
    return seconds_.compare_exchange_strong(none, seconds.count());
  }

  // The stored value, else `fixed`.
  std::chrono::seconds value_or(std::chrono::seconds fixed) const {
    const int64_t stored = seconds_.load();
    return stored > 0 ? std::chrono::seconds(stored) : fixed;
  }

 private:
  std::atomic<int64_t> seconds_{0};  // 0: none stored
};

}  // namespace brackwen
