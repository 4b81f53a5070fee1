// The program entry: the command-line scan when the first argument is exactly --scan-json,
// otherwise the window application.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "main/command_line_scan.h"
#include "platform/open_file_limit.h"
#include "platform/private_files.h"
#include "shell/window_application.h"

namespace brackwen {
namespace {

// Chooses the way to run and returns the exit code.
int run_main(int argc, char** argv) {
  // A deep tree must not be cut short by the soft limit; a failure leaves the limit as it was.
  ignore_error(raise_open_file_limit(), "the limit stays as it was");
  // What the program writes is the user's alone, whatever umask it was started with.
  keep_new_files_private();
  if (argc >= 2 && std::string_view(argv[1]) == "--scan-json") {
    return run_scan_json(std::vector<std::string>(argv + 2, argv + argc));
  }
  return run_window_application(argc, argv);
}

}  // namespace
}  // namespace brackwen

int main(int argc, char** argv) {
  const int code = brackwen::run_main(argc, argv);
  // Detached job threads may still run: end the process without running static destructors
  // under them, once what was printed has left the buffers.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}
