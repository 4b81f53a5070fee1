// Child processes: start one without a console, wait for it with a time-out, end its tree.
//
// A child starts in a process group of its own (so that ending it also ends whatever it
// started), with standard input from the null device and each of standard output and standard
// error sent to the null device, appended to a file, or into a pipe that the caller reads. It
// inherits no other descriptor of this process.
// Environment additions are laid over the inherited environment.
//
// ChildProcess owns the child's bookkeeping (not the process): dropping one that has not been
// waited for hands the child to a background reaper, so no zombie is left and the process itself
// keeps running. A ChildProcess and an OutputPipe are thread-compatible; the free functions are
// thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "platform/descriptor.h"

namespace brackwen {

// Where one output stream of a child goes.
struct ToNullDevice {};
struct ToFile {
  std::filesystem::path path;  // opened for appending, created when missing
};
struct ToPipe {};
using OutputTarget = std::variant<ToNullDevice, ToFile, ToPipe>;

// What to run and how.
struct ProcessCommand {
  // The program file. With `search_path`, a name without "/" is looked up in PATH.
  std::filesystem::path program;
  bool search_path = false;
  // Arguments after the program name (the child sees `program` as its own name).
  std::vector<std::string> arguments;
  // Variables set for the child on top of the inherited environment, replacing same names.
  std::vector<std::pair<std::string, std::string>> environment;
  // The child's current folder; none: inherited.
  std::optional<std::filesystem::path> working_dir;
  // Default: both to the null device. The same ToFile path for both opens the file once and
  // gives the child two handles on it (as a shell's "> file 2>&1").
  OutputTarget standard_output = ToNullDevice{};
  OutputTarget standard_error = ToNullDevice{};
};

// How a child ended.
struct ExitStatus {
  bool signaled = false;  // ended by a signal rather than by exiting
  int code = 0;           // the exit code, or the signal number when `signaled`

  bool success() const { return !signaled && code == 0; }
  // "exit code: 1", or "signal: 9" for a child ended by a signal.
  std::string text() const;
};

// The read end of a child's output pipe. Move-only; closes on destruction.
class OutputPipe {
 public:
  explicit OutputPipe(int fd) : fd_(fd) {}

  // Reads up to `buffer.size()` bytes, blocking until some arrive; returns how many, 0 at the
  // end of the output (every writer closed). Fails with the system's error.
  Result<std::size_t> read(std::span<char> buffer);

  // As read(), waiting at most `timeout` for bytes to arrive: none when nothing came in time.
  Result<std::optional<std::size_t>> read_within(std::span<char> buffer,
                                                 std::chrono::milliseconds timeout);

  // Reads to the end of the output. Fails with the system's error of a read; what was read
  // until then is lost.
  Result<std::string> read_all();

 private:
  Descriptor fd_;
};

class ChildProcess {
 public:
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child not yet waited for is handed to the background reaper; it keeps running.
  ~ChildProcess();

  // The child's process id, which is also its process group id.
  uint32_t pid() const { return pid_; }

  // The read ends of the pipes asked for with ToPipe; none when not asked for or already taken.
  std::optional<OutputPipe> take_standard_output();
  std::optional<OutputPipe> take_standard_error();

  // Waits up to `timeout` for the child to end. Returns its status once it has ended (and the
  // same status on later calls), none when it is still running at the time-out; fails with the
  // system's error of the wait.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);

  // Waits, without a limit, for the child to end.
  Result<ExitStatus> wait();

  // Blocks until the child has ended without collecting it: until wait_for() or wait() does,
  // its id and its process group stay taken, so kill_tree() cannot reach another process. May
  // run on one thread while another calls the other members. Returns at once for a child that
  // has already been collected; fails with the system's error of the wait.
  Status wait_until_ended() const;

  // Ends the child's whole process group with SIGKILL (see kill_process_tree). Succeeds at once
  // when the child has already been waited for.
  Status kill_tree();

 private:
  friend Result<ChildProcess> start_process(const ProcessCommand& command);
  ChildProcess(uint32_t pid, std::optional<OutputPipe> out, std::optional<OutputPipe> err)
      : pid_(pid), standard_output_(std::move(out)), standard_error_(std::move(err)) {}

  uint32_t pid_;
  std::optional<ExitStatus> exit_status_;  // set once the child has been reaped
  std::optional<OutputPipe> standard_output_;
  std::optional<OutputPipe> standard_error_;
};

// Starts `command`. Returns the running child. Fails with the system's error when an output
// file cannot be opened or a pipe cannot be made, and with "starting {program}" caused by the
// system's error when the process cannot be created (no such program, not executable, ...).
Result<ChildProcess> start_process(const ProcessCommand& command);

// What a short command printed.
struct CapturedRun {
  ExitStatus status;
  std::string output;       // the first bytes of standard output, unchanged
  bool output_cut = false;  // the child wrote more than was kept; the rest was dropped
};

// Runs `command` with standard output captured (its standard_output is replaced by a pipe),
// reads it to the end and waits for the child. Of the output, only the first
// `max_output_bytes` are kept: the rest is still read (so the child never blocks on a full
// pipe) but dropped, and `output_cut` says so. When the child has not finished within
// `timeout`, its process group is killed and the call fails with "{program} did not finish
// within {} ms". Fails as start_process does, or with the system's error of a read or wait.
Result<CapturedRun> run_captured(ProcessCommand command, std::chrono::milliseconds timeout,
                                 std::size_t max_output_bytes = SIZE_MAX);

// Ends the process group led by `pid` with SIGKILL, or the single process when `pid` leads no
// group. Does not wait for it. Fails with the system's error (ESRCH: no such process), and with
// EINVAL's text for 0, 1, this process and this process's own group.
Status kill_process_tree(uint32_t pid);

// What tells a process from every other that had or will have the same id, and whose it is.
struct ProcessIdentity {
  uint64_t start_time = 0;  // when it started, counted from the system's start
  std::string boot_id;      // which start of the system it runs in
  uint32_t group = 0;       // its process group
  bool ended = false;       // it has ended and waits to be collected by its parent
  bool same_user = false;   // it runs as the user this process runs as
  std::string name;         // its program's short name, as the system shows it
};

// The identity of process `pid` (from /proc/PID/stat and /proc/PID/status). Fails with the
// system's error when there is no such process or it cannot be read.
Result<ProcessIdentity> process_identity(uint32_t pid);

// The command line of process `pid` as its arguments (from /proc/PID/cmdline); empty for a
// process that has ended but has not been reaped, and for a moment right after a start. Fails with
// the system's error when there is no such process or it cannot be read.
Result<std::vector<std::string>> process_command_line(uint32_t pid);

// The calling process's id.
uint64_t current_process_id();

// Whether a process with the id `id` exists (also one of another user), for telling a
// temporary file named by its writer's id from one whose writer has ended.
bool process_runs(uint64_t id);

}  // namespace brackwen
