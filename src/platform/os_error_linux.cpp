#include <cerrno>
#include <cstring>

#include "platform/os_error.h"

namespace brackwen {

Error os_error(int code) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in `buffer`.
  const char* message = strerror_r(code, buffer, sizeof buffer);
  return Error(fmt::format("{} (os error {})", message, code), code);
}

Error last_os_error() { return os_error(errno); }

}  // namespace brackwen
