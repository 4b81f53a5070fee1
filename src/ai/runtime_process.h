// Starting and stopping the local runtime process, and telling whether what answers on its port
// is a runtime this program started.
//
// The runtime is started as "{program} serve" in a process group of its own, with OLLAMA_HOST
// and OLLAMA_MODELS set and its output appended to the log file (emptied first). The start hands
// back the child, held as a RuntimeProcess, and records it in the pid file (runtime_pid_file.h)
// so that a later run can prove which process it was. Only a runtime this program started is
// ever trusted or signalled: a start succeeds only when its own child answers and every socket
// that listens on the port belongs to the child's process group; a stop ends a held child
// through its handle, whatever its command line (a script that runs the runtime, for example),
// and without a handle ends the process the pid file names only when the record proves that it
// is still the process started then, running as this user. Starts never overlap (one AI job runs
// at a time); a stop may run during a start. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "ai/runtime_settings.h"
#include "base/error.h"
#include "platform/process.h"

namespace brackwen {

// The argument the runtime's program is started with.
inline constexpr std::string_view kRuntimeServeArgument = "serve";

// A runtime child of this process. Until it is collected, its process id and its process group
// cannot pass to another process, so signalling them reaches only the runtime and what it
// started; a thread of its own collects the child as soon as it ends. Thread-safe.
class RuntimeProcess {
 public:
  // Takes `child` over and starts the thread that collects it when it ends (without that
  // thread, the child is collected on the next call that looks at it).
  static std::shared_ptr<RuntimeProcess> hold(ChildProcess child);

  RuntimeProcess(const RuntimeProcess&) = delete;
  RuntimeProcess& operator=(const RuntimeProcess&) = delete;

  // The child's process id, which is also its process group's id.
  uint32_t pid() const { return pid_; }

  // None while the child runs; once it has ended, how it ended.
  std::optional<ExitStatus> ended();

  // Ends the child's whole process group and waits up to 5 s for the child to end. Fails with
  // "it had already ended ({exit status})" when it ended before, or with the system's error of
  // the signal.
  Status stop();

 private:
  explicit RuntimeProcess(ChildProcess child);

  // Collects the child once it has ended; true when it has. REQUIRES: mutex_ held.
  bool collect_locked();

  const uint32_t pid_;
  std::mutex mutex_;
  ChildProcess child_;               // GUARDED_BY(mutex_), except wait_until_ended()
  std::optional<ExitStatus> ended_;  // GUARDED_BY(mutex_)
};

// Starts the runtime, its program looked for beside the engine folders `engine_dirs`
// (find_runtime_binary), and waits until its child answers GET "/api/version" (50 tries, 200 ms
// apart) while holding every socket that listens on the port. The child is never ended here:
// after a failed start it may keep running, named by the pid file. Fails, in this order of
// checks, with:
//   "something is already answering on {base}{holder}; stop it first or pick another --port"
//   when anything answers or listens on the port, before the start or in place of the child,
//   where {holder} is " (process {pid}, {name})" when the listening process can be seen;
//   "no Ollama binary found (set BRACKWEN_OLLAMA or bundle runtime/ollama)";
//   the system's error (the model folder, the log file or the pid file);
//   "starting {program}" caused by the system's error;
//   "Ollama ended before it answered on {base} ({exit status}); see {log file}";
//   "Ollama did not answer on {base} within 10 s; see {log file}".
Result<std::shared_ptr<RuntimeProcess>> start_runtime(
    const RuntimeSettings& settings, std::span<const std::filesystem::path> engine_dirs);

// Ends the runtime with every process it started and waits for it to go, then deletes the pid
// file. The runtime is `own` when given (the child this process holds); otherwise the process
// the pid file names, when it is provably the one recorded, running as this user. A pid file is
// deleted only once the process it names is known to be gone. Fails with:
//   "no pid file; was it started with `ai start`?" caused by the reading error, or the
//   record's own error (read_runtime_pid_file), without `own`;
//   "could not stop process {pid}" caused by why: "it had already ended ({exit status})" or
//   "it is no longer running" (the pid file is deleted), "it is another process ({name}) that
//   has taken its id" or "it runs as another user" followed by "; nothing was signalled and the
//   pid file is kept", or the system's error of the signal (the pid file is kept).
Status stop_runtime(const RuntimeSettings& settings, RuntimeProcess* own);

// True when a runtime this program started answers GET "/api/version" on the settings' port and
// holds every socket that listens there: `own` while it runs, else the process the pid file
// names when the record proves it (as for stop_runtime).
bool our_runtime_answers(const RuntimeSettings& settings, RuntimeProcess* own);

}  // namespace brackwen
