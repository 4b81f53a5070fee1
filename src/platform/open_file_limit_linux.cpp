/*
 * Lifts the soft limit to the hard one, which needs no privilege, and skips the system call when
 * the two are already equal.
 */
#include <sys/resource.h>

#include "platform/open_file_limit.h"
#include "platform/os_error.h"

namespace brackwen {

Result<uint64_t> raise_open_file_limit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(last_os_error());
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(last_os_error());
  }
  return static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace brackwen
