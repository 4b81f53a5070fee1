// Starting and stopping the resident ClamAV daemon (ClamAV's `clamd`) as a private child.
//
// The daemon runs from a configuration written into the engine folder before every start,
// listens only on the local socket in its run folder (resident_files.h), and is tracked by its
// pid file "clamd.pid". What persists between calls is the daemon process and its files. Start and
// stop must not run at the same time for one engine folder (the single scan job guarantees it);
// otherwise thread-safe.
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

// Starts a daemon for `engine_dir` with the databases of `database_dir` and waits up to
// `time_limit` until it answers. Returns its process id. Fails, in this order of checks, with:
//   "the engine is already running" (a daemon answers; no file is written);
//   "ClamAV engine (clamd) not found in the app's engine folder; for the deep scan, install the
//   package clamav-daemon (sudo apt-get install clamav-daemon)";
//   a path's line-break refusal (see resident_config_text);
//   a refusal of the run folder as make_user_only_folder() gives it (a link, not a folder,
//   another user's, a mode other than 0700), before anything is written into it;
//   the system's error making the run folder or its "tmp" folder, or writing "clamd.conf",
//   "clamd.out" or "clamd.pid" (the child then stays running);
//   "starting {program}" caused by the system's error;
//   "engine exited ({status}) while loading: {error lines joined by " | "}" (the pid file is
//   removed);
//   "engine did not answer within {} s; see {clamd.log}" (the child has been ended).
Result<uint32_t> start_resident_engine(const std::filesystem::path& engine_dir,
                                       const std::filesystem::path& database_dir,
                                       std::chrono::seconds time_limit);

// Asks the daemon of `engine_dir` to shut down; when it still answers after 10 s, ends the
// process named by "clamd.pid", but only when that process was started with this engine
// folder's "clamd.conf" (a pid may have been reused). Then removes the pid file and, when the
// run folder is still this user's own, the socket file. Succeeds when nothing answers. Fails
// with the error of the shut-down request, leaving the files in place.
Status stop_resident_engine(const std::filesystem::path& engine_dir);

}  // namespace brackwen
