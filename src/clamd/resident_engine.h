// Starting and stopping the resident ClamAV daemon (ClamAV's `clamd`) as a private child.
//
// The daemon runs from a configuration written into the engine folder before every start,
// listens on 127.0.0.1 at the port given (the product passes kResidentPort), and is tracked
// by its pid file "clamd.pid". What persists between calls is the daemon process and the files
// in the engine folder. Start and stop must not run at the same time for one engine folder (the
// single scan job guarantees it); otherwise thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brackwen {

// The first three lines of `text` holding "ERROR" or "Error" (case-sensitive), in order; lines
// end at line feeds, with one carriage return before each dropped.
std::vector<std::string> engine_error_lines(std::string_view text);

// Starts a daemon on `port` with the databases of `database_dir` and waits up to `time_limit`
// until it answers. Returns its process id. Fails, in this order of checks, with:
//   "the engine is already running" (a daemon answers; no file is written);
//   "ClamAV engine (clamd) not found in the app's engine folder";
//   a path's line-break refusal (see resident_config_text) or the system's error writing the tmp
//   folder, "clamd.conf", "clamd.out" or "clamd.pid" (the child then stays running);
//   "starting {program}" caused by the system's error;
//   "engine exited ({status}) while loading: {error lines joined by " | "}" (the pid file is
//   removed);
//   "engine did not answer within {} s; see {clamd.log}" (the child has been ended).
Result<uint32_t> start_resident_engine(uint16_t port, const std::filesystem::path& engine_dir,
                                       const std::filesystem::path& database_dir,
                                       std::chrono::seconds time_limit);

// Asks the daemon on `port` to shut down; when it still answers after 10 s, ends the process
// named by "clamd.pid", but only when that process was started with this engine folder's
// "clamd.conf" (a pid may have been reused). Then removes the pid file and the socket file.
// Succeeds when nothing answers. Fails with the error of the shut-down request, leaving the
// files in place.
Status stop_resident_engine(uint16_t port, const std::filesystem::path& engine_dir);

}  // namespace brackwen
