// The pid file `ollama.pid`: the runtime process this program started last, recorded so that a
// later stop or start can prove that the process it names is still that runtime.
//
// The record is a JSON object {pid, start_time, boot_id}: the process id, and the start time and
// the start of the system that tell that process from any other that later takes its id. Plain
// functions over the file; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace brackwen {

struct RuntimePidRecord {
  uint32_t pid = 0;
  uint64_t start_time = 0;  // as process_identity() gives it
  std::string boot_id;
};

// Writes the record of the running process `pid`, read from the system, to `path`. Fails with
// the system's error.
Status write_runtime_pid_file(const std::filesystem::path& path, uint32_t pid);

// Reads the record at `path`. Fails with "no pid file; was it started with `ai start`?" caused by
// the reading error, or with "{path} is not a pid file of this program" caused by the reader's
// error (for example a pid file of an older version, which holds the process id alone).
Result<RuntimePidRecord> read_runtime_pid_file(const std::filesystem::path& path);

// What the process a record names is now.
enum class RecordedProcess {
  kRunning,   // the recorded process itself, running as this user
  kGone,      // it has ended, and no other process has taken its id
  kStranger,  // another process has its id, or it runs as another user
};

struct RecordedProcessCheck {
  RecordedProcess state = RecordedProcess::kGone;
  // Why it is not kRunning: "it is no longer running", "it is another process ({name}) that has
  // taken its id", "it runs as another user"; empty for kRunning.
  std::string reason;
};

RecordedProcessCheck check_recorded_process(const RuntimePidRecord& record);

}  // namespace brackwen
