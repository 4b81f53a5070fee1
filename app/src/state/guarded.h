// Guarded<T>: a value together with the mutex that guards it.
//
// The fields of App that change after start-up each carry their own lock; this pairs them so
// that the guard of every field is visible where it is declared. Lock `mutex` for every access
// to `value`, and hold it only to copy or replace what you need.
#pragma once

#include <mutex>

namespace brackwen {

template <typename T>
struct Guarded {
  mutable std::mutex mutex;
  T value;  // guarded by mutex

  // A copy of the value taken under the lock.
  T copy() const {
    std::lock_guard lock(mutex);
    return value;
  }

  // Replaces the value under the lock.
  void store(T replacement) {
    std::lock_guard lock(mutex);
    value = std::move(replacement);
  }
};

}  // namespace brackwen
