// The window application: one GTK window holding a web view that shows the program's own page,
// with the command layer behind the page's bridge.
//
// run_window_application builds the shell, creates the window "main", runs the start-up hook on
// the main thread (engine folder, data folder, App, background threads, attention callback,
// managed state) and serves the window until it is closed. Call it once, from the main thread.
// The window itself is the module brackwen-window.so beside the program (window_host.h), loaded
// here and never unloaded.
#pragma once

namespace brackwen {

// The exit code the program ends with when the window application cannot be built.
inline constexpr int kWindowStartFailureExitCode = 101;

// Runs the window application until its window is closed and returns 0. When the shell cannot be
// built (no display, or no window module beside the program) it prints "Brackwen failed to start"
// with the reason on standard error and returns kWindowStartFailureExitCode. The arguments are
// the process's own; none of them has a meaning to the window.
int run_window_application(int argc, char** argv);

}  // namespace brackwen
