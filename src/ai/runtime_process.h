// Starting and stopping the local runtime process.
//
// The runtime is started as "{program} serve" in a process group of its own, with OLLAMA_HOST
// and OLLAMA_MODELS set, its output appended to the log file (emptied first) and its process id
// written to the pid file. It is stopped through that pid file: the whole group is ended. What
// persists between calls is the process and the two files; nothing is kept in memory. Starts
// never overlap (one AI job runs at a time); a stop may run during a start. Thread-safe
// otherwise.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "ai/runtime_settings.h"
#include "base/error.h"

namespace brackwen {

// The argument the runtime's program is started with, and recognised by when it is stopped.
inline constexpr std::string_view kRuntimeServeArgument = "serve";

// Starts the runtime and waits until GET "/api/version" answers (50 tries, 200 ms apart).
// Returns the child's process id. The child is never waited for or ended here: after a failed
// poll it keeps running, named by the pid file, and is reaped by the program when it ends.
// Fails, in this order of checks, with:
//   "something is already answering on {base}; stop it first or pick another --port";
//   "no Ollama binary found (set BRACKWEN_OLLAMA or bundle runtime/ollama)";
//   the system's error (the model folder, the log file or the pid file);
//   "starting {program}" caused by the system's error;
//   "Ollama did not answer on {base} within 10 s; see {log file}".
Result<uint32_t> start_runtime(const RuntimeSettings& settings);

// Ends the runtime named by the pid file, with every process it started, and waits briefly for
// it to go; then deletes the pid file. The pid file must hold decimal digits (white space around
// them aside) naming a process above 1 that is neither this process nor its group and whose
// command line is "{program} serve". Fails with:
//   "no pid file; was it started with `ai start`?" caused by the reading error (the pid file
//   is missing, unreadable or not UTF-8);
//   "could not stop process {text}" (the text names no such runtime, or it could not be
//   ended; the pid file is deleted all the same).
Status stop_runtime(const RuntimeSettings& settings);

}  // namespace brackwen
