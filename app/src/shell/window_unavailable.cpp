// The window application of a build without GTK and WebKit: it can only report that it failed.
#include <cstdio>

#include "shell/window_application.h"

namespace brackwen {

int run_window_application(int, char**) {
  std::fputs("Brackwen failed to start: this build has no window\n", stderr);
  return kWindowStartFailureExitCode;
}

}  // namespace brackwen
