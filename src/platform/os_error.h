// Operating-system errors as Error values.
#pragma once

#include "base/error.h"

namespace brackwen {

// "{the system's message for code} (os error {code})", with os_code() `code`.
Error os_error(int code);

// os_error() of the calling thread's last error (errno).
Error last_os_error();

}  // namespace brackwen
