// Notified<T>: a Guarded<T> whose every store() wakes the threads waiting for the value to change.
//
// A thread that must wait for another to finish something (the signature load) waits on the
// value itself rather than polling it in a sleep loop, so it goes on the moment the value
// changes, and still no later than its own bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "state/guarded.h"

namespace brackwen {

template <typename T>
struct Notified : Guarded<T> {
  // Replaces the value under the lock and wakes every waiter.
  void store(T replacement) {
    {
      std::lock_guard lock(this->mutex);
      this->value = std::move(replacement);
    }
    changed_.notify_all();
  }

  // Waits until `done(value)` holds, at most `limit`; true when it holds. `done` runs under the
  // lock, once at first and then after each store().
  template <typename Rep, typename Period, typename Done>
  bool wait_for(std::chrono::duration<Rep, Period> limit, Done done) const {
    std::unique_lock lock(this->mutex);
    return changed_.wait_for(lock, limit, [&] { return done(this->value); });
  }

 private:
  mutable std::condition_variable changed_;
};

}  // namespace brackwen
