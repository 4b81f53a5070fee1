// Starting and stopping the resident ClamAV daemon (ClamAV's `clamd`) as a private child.
//
// The daemon runs from a configuration written into the engine folder before every start,
// listens only on the local socket in its run folder (resident_files.h), and is tracked by its
// pid file "clamd.pid". The process that starts a daemon holds it as a ResidentDaemon and ends
// it through that handle; a daemon left by an earlier run is found through the pid file. Every
// stop ends the daemon for good: it asks it to shut down, and ends its process group when it
// does not answer, or has not gone within 10 s; a stopped (SIGSTOP) daemon is ended too. Start
// and stop must not run at the same time for one engine folder (the single scan job guarantees
// it); otherwise thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "clamd/resident_files.h"
#include "platform/process.h"

namespace brackwen {

// A daemon this process started and has not stopped yet.
struct ResidentDaemon {
  ChildProcess child;
  ResidentFiles files;
};

// The first three lines of `text` holding "ERROR" or "Error" (case-sensitive), in order; lines
// end at line feeds, with one carriage return before each dropped.
std::vector<std::string> engine_error_lines(std::string_view text);

// Starts a daemon for `engine_dir` with the databases of `database_dir`, its program found by
// find_tool() in the engine folders `tool_dirs`, and waits up to `time_limit` until it answers, in
// the run folder that prepare_resident_files() gives. A daemon of an earlier run that the pid file
// names (running this engine folder's "clamd.conf") and that no longer answers is ended first, so
// that it is not left beside the new one. Fails, in this order of checks, with:
//   "the engine is already running" (a daemon answers; no file is written);
//   "ClamAV engine (clamd) not found in the app's engine folder; for the deep scan, install the
//   package clamav-daemon (sudo apt-get install clamav-daemon)";
//   a failure of prepare_resident_files();
//   a path's line-break refusal (see resident_config_text);
//   the system's error making the run folder's "tmp" folder, or writing "clamd.conf",
//   "clamd.out" or "clamd.pid" (the child is then ended);
//   "starting {program}" caused by the system's error;
//   "engine exited ({status}) while loading: {error lines joined by " | "}" (the pid file is
//   removed);
//   "engine did not answer within {} s; see {clamd.log}" (the child has been ended);
//   "cancelled" when `cancel` (looked at every 250 ms; may be null) turns true before it
//   answers (the child has been ended).
Result<ResidentDaemon> start_resident_engine(const std::filesystem::path& engine_dir,
                                             const std::filesystem::path& database_dir,
                                             std::span<const std::filesystem::path> tool_dirs,
                                             std::chrono::seconds time_limit,
                                             const std::atomic<bool>* cancel = nullptr);

// Stops the daemon this process started: when it answers, sends "SHUTDOWN" and keeps the
// connection until the daemon closes it (at most 5 s), then waits for the process to exit;
// when it does not answer, or has not exited 10 s after the stop began, ends its process group.
// Then removes the pid file and, when it is still this user's own, the run folder with all in
// it (the socket, the log, the daemon's temporary files). The child has ended and been
// collected when this returns.
void stop_resident_engine(ResidentDaemon& daemon);

// Stops the daemon that the pid file of `engine_dir` names (one an earlier run left): asks it to
// shut down as above when it answers; ends the process named by "clamd.pid", but only when that
// process was started with this engine folder's "clamd.conf" (a pid may have been reused), when
// it does not answer or is still there after 10 s. Then removes the pid file and the run folder as
// above. Succeeds when nothing answers. Fails with the error of the shut-down request, leaving
// the files in place.
Status stop_resident_engine(const std::filesystem::path& engine_dir);

}  // namespace brackwen
