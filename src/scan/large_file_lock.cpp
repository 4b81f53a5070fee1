/*
 * Hands every caller the same function-local mutex, so callers in different source files contend
 * on one lock.
 */
#include "scan/large_file_lock.h"

namespace brackwen {

std::mutex& large_file_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace brackwen
