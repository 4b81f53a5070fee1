// The command-line scan: `brackwen --scan-json PATH...` scans the paths without a window and
// prints one compact JSON line on standard output.
//
// It loads the engines from the data folder itself (possibly building the signature index),
// scans with the same engines, limits and parallel pool as the window application, and writes
// no report file. Single-threaded apart from the scan's pool.
#pragma once

#include <string>
#include <vector>

namespace brackwen {

// Scans `paths` and prints {"ok":true,"brackwen","signatures","report"} followed by a line feed.
// Returns 0 when the report counts no infected file, 1 when it counts one or more, and 2 after
// printing the error object (no path given, a path that does not exist, engines that did not
// load, or none installed). Engines that loaded are never freed: the caller ends the process
// right after.
int run_scan_json(const std::vector<std::string>& paths);

}  // namespace brackwen
