/*
 * Starts child processes with posix_spawn, waits for them, reads their output and kills their
 * process groups, and reads facts about processes from /proc. start_process plans both output
 * streams, turns the plans into spawn attributes and file actions, spawns, and hands the process
 * id and the pipes' read ends to a ChildProcess. In that object a set exit_status_ means the child
 * has been collected: later waits answer from it and no signal is sent to the id any more.
 * run_captured builds on these pieces and holds start, reading and waiting to one deadline.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <limits>
#include <thread>

#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/process.h"

// POSIX has the program declare this variable itself; child_environment() reads the inherited
// environment from it.
extern char** environ;

namespace brackwen {
namespace {

using Clock = std::chrono::steady_clock;

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

// The descriptors the child's standard output or error is taken from.
struct StreamPlan {
  // Stays -1 as well when standard error shares standard output's file; set_up_spawn() then
  // duplicates fd 1 instead of looking here.
  Descriptor child_end;   // what becomes fd 1 or 2 in the child; -1: the null device
  Descriptor parent_end;  // the read end of a pipe
};

// Opens in this process whatever the stream needs, so a failure to open is reported before any
// child exists, and a relative file path is taken from this process's current folder, not from the
// command's working_dir. Close-on-exec keeps these descriptors out of programs started meanwhile
// by other threads; the copy made by dup2 in the child does not carry the flag.
Result<StreamPlan> plan_stream(const OutputTarget& target) {
  StreamPlan plan;
  if (const auto* file = std::get_if<ToFile>(&target)) {
    plan.child_end =
        Descriptor(::open(file->path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (plan.child_end.get() < 0) return fail(last_os_error());
  } else if (std::holds_alternative<ToPipe>(target)) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail(last_os_error());
    plan.parent_end = Descriptor(ends[0]);
    plan.child_end = Descriptor(ends[1]);
  }
  return plan;
}

bool same_file_target(const OutputTarget& a, const OutputTarget& b) {
  const auto* first = std::get_if<ToFile>(&a);
  const auto* second = std::get_if<ToFile>(&b);
  return first != nullptr && second != nullptr && first->path == second->path;
}

// "NAME=value" entries: the inherited environment without the names being set, then those.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& additions) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // An entry without "=" counts as a name in full, since find() then gives npos. With LANG being
    // set, an inherited "LANG=de" is left out here and the new entry is added below.
    const std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [added_name, value] : additions) replaced |= (added_name == name);
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& [name, value] : additions) entries.push_back(name + "=" + value);
  return entries;
}

// Builds the null-terminated array that exec expects. The pointers lead into the strings of
// `texts`, so that vector must neither change nor go away while the array is in use.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Expects the status of a child that has ended: the waits here do not ask for stopped children. A
// child that exits with 1 gives code 1, one killed by SIGKILL gives `signaled` and code 9.
ExitStatus decode_wait_status(int status) {
  if (WIFSIGNALED(status)) return ExitStatus{.signaled = true, .code = WTERMSIG(status)};
  return ExitStatus{.signaled = false, .code = WEXITSTATUS(status)};
}

// Reaps a child nobody waits for any more, so that it leaves no zombie when it ends.
void reap_in_background(pid_t pid) {
  try {
    // The process id is captured by value because the detached thread outlives the ChildProcess it
    // came from. A failure to create the thread is caught here since the caller is a destructor,
    // from which an exception would end the program.
    std::thread([pid] {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child stays a zombie until this process ends, which is harmless.
  }
}

// Fills in `setup` step by step; the posix_spawn functions return their error number instead of
// setting errno, so `rc` carries the first failure past the remaining steps. The child performs
// the file actions in the order they are added here, which makes that order matter.
Status set_up_spawn(SpawnSetup& setup, const ProcessCommand& command, const StreamPlan& out,
                    const StreamPlan& err) {
  sigset_t no_signals;
  sigset_t all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  // Blocked and ignored signals survive an exec. Without the empty mask and the default actions, a
  // child of a process that ignores SIGPIPE, for instance, would ignore it too.
  int rc = posix_spawnattr_setflags(
      &setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attributes, 0);  // a group of its own
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attributes, &no_signals);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attributes, &all_signals);
  if (rc == 0) {
    rc = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  // With a child_end of 7 and a target of 1, the child runs dup2(7, 1); without a child_end it
  // opens the null device directly as fd 1.
  const auto route = [&](const StreamPlan& plan, int target) {
    if (plan.child_end.get() >= 0) {
      return posix_spawn_file_actions_adddup2(&setup.actions, plan.child_end.get(), target);
    }
    return posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", O_WRONLY, 0);
  };
  if (rc == 0) rc = route(out, STDOUT_FILENO);
  if (rc == 0) {
    // Duplicating fd 1 makes both streams share one open file, and needs standard output to be
    // routed already. The closing of the other descriptors must come after both, as it also closes
    // the ones they were duplicated from.
    rc = same_file_target(command.standard_output, command.standard_error)
             ? posix_spawn_file_actions_adddup2(&setup.actions, STDOUT_FILENO, STDERR_FILENO)
             : route(err, STDERR_FILENO);
  }
  // The child keeps only its three standard streams: no other descriptor of this process
  // (sockets, log files, pipes of other children) leaks into it, whatever its flags.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  // Runs just before the exec, so a relative program path containing "/" is resolved from the new
  // folder.
  if (rc == 0 && command.working_dir) {
    rc = posix_spawn_file_actions_addchdir_np(&setup.actions, command.working_dir->c_str());
  }
  if (rc != 0) return fail(os_error(rc));
  return {};
}

}  // namespace

std::string ExitStatus::text() const {
  return signaled ? fmt::format("signal: {}", code) : fmt::format("exit code: {}", code);
}

Result<std::size_t> OutputPipe::read(std::span<char> buffer) {
  for (;;) {
    // An empty buffer would also give 0, which callers take for the end of the output.
    const ssize_t got = ::read(fd_.get(), buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fail(last_os_error());
  }
}

// The wait is worked out anew from a fixed deadline on each round, so interrupting signals cannot
// stretch it.
Result<std::optional<std::size_t>> OutputPipe::read_within(std::span<char> buffer,
                                                           std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd ready{.fd = fd_.get(), .events = POLLIN, .revents = 0};
    // poll() takes an int and waits forever on a negative one, so a deadline already past becomes
    // 0, a single check, and a very long wait is capped.
    const int polled = ::poll(
        &ready, 1,
        static_cast<int>(std::clamp<int64_t>(left.count(), 0, std::numeric_limits<int>::max())));
    if (polled < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (polled == 0) return std::optional<std::size_t>();
    // poll() also wakes when the last writer closes, and the read then returns 0 for the end of
    // the output.
    auto got = read(buffer);
    if (!got) return fail(got.error());
    return std::optional<std::size_t>(*got);
  }
}

Result<std::string> OutputPipe::read_all() {
  std::string text;
  char buffer[8192];
  for (;;) {
    auto got = read(buffer);
    if (!got) return fail(got.error());
    if (*got == 0) return text;
    text.append(buffer, *got);
  }
}

// The source's id becomes 0, which tells its destructor that it has no child to hand to the
// reaper.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      exit_status_(std::move(other.exit_status_)),
      standard_output_(std::move(other.standard_output_)),
      standard_error_(std::move(other.standard_error_)) {}

ChildProcess::~ChildProcess() {
  if (pid_ != 0 && !exit_status_) reap_in_background(static_cast<pid_t>(pid_));
}

std::optional<OutputPipe> ChildProcess::take_standard_output() {
  // Moving from an optional leaves it engaged, so it is reset to nullopt explicitly; a second call
  // then returns none.
  return std::exchange(standard_output_, std::nullopt);
}

std::optional<OutputPipe> ChildProcess::take_standard_error() {
  return std::exchange(standard_error_, std::nullopt);
}

// waitpid() has no time-out, so the child is polled with pauses of 1, 2, 4, 8, 16, 32 and then 50
// ms. The status is checked before the deadline, so a time-out of 0 still makes one check and can
// collect a child that has ended.
Result<std::optional<ExitStatus>> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  if (exit_status_) return exit_status_;
  const auto deadline = Clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    if (done < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (done != 0) {
      // The child is collected now and the system may give its id to another process, so the
      // status is kept and the id is not used for waiting or killing again.
      exit_status_ = decode_wait_status(status);
      return exit_status_;
    }
    const auto now = Clock::now();
    if (now >= deadline) return std::optional<ExitStatus>();
    // Short pauses first, so a quick child is noticed at once; then at most 50 ms apart.
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

Result<ExitStatus> ChildProcess::wait() {
  if (exit_status_) return *exit_status_;
  int status = 0;
  while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0) {
    if (errno != EINTR) return fail(last_os_error());
  }
  exit_status_ = decode_wait_status(status);
  return *exit_status_;
}

Status ChildProcess::wait_until_ended() const {
  siginfo_t info{};
  // WNOWAIT leaves the ended child uncollected, and exit_status_ is not touched here, which is
  // what lets another thread use the other members meanwhile. ECHILD means such a thread collected
  // it first.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno == ECHILD) return {};  // already collected
    if (errno != EINTR) return fail(last_os_error());
  }
  return {};
}

Status ChildProcess::kill_tree() {
  // Once collected, the id may belong to a stranger. Until then even an ended child keeps it
  // taken.
  if (exit_status_) return {};
  return kill_process_tree(pid_);
}

Result<ChildProcess> start_process(const ProcessCommand& command) {
  auto out = plan_stream(command.standard_output);
  if (!out) return fail(out.error());
  // With one file for both streams the second plan stays empty, and set_up_spawn() makes fd 2 a
  // copy of fd 1.
  Result<StreamPlan> err = same_file_target(command.standard_output, command.standard_error)
                               ? Result<StreamPlan>(StreamPlan{})
                               : plan_stream(command.standard_error);
  if (!err) return fail(err.error());

  SpawnSetup setup;
  if (auto ready = set_up_spawn(setup, command, *out, *err); !ready) {
    return fail(ready.error().wrap("starting {}", command.program.string()));
  }

  // The text vectors must live until the spawn call returns, because argv and envp only point into
  // them.
  std::vector<std::string> argument_texts{command.program.string()};
  argument_texts.insert(argument_texts.end(), command.arguments.begin(), command.arguments.end());
  std::vector<std::string> environment_texts = child_environment(command.environment);
  std::vector<char*> argv = pointers_to(argument_texts);
  std::vector<char*> envp = pointers_to(environment_texts);

  pid_t pid = 0;
  const auto spawn = command.search_path ? ::posix_spawnp : ::posix_spawn;
  const int rc = spawn(&pid, command.program.c_str(), &setup.actions, &setup.attributes,
                       argv.data(), envp.data());
  if (rc != 0) return fail(os_error(rc).wrap("starting {}", command.program.string()));

  std::optional<OutputPipe> output_pipe;
  std::optional<OutputPipe> error_pipe;
  // The read ends pass to the ChildProcess. The write ends stay in the plans and are closed on
  // return; if this process kept one open, a reader would never see the end of the output.
  if (out->parent_end.get() >= 0) output_pipe.emplace(out->parent_end.release());
  if (err->parent_end.get() >= 0) error_pipe.emplace(err->parent_end.release());
  return ChildProcess(static_cast<uint32_t>(pid), std::move(output_pipe), std::move(error_pipe));
}

Result<CapturedRun> run_captured(ProcessCommand command, std::chrono::milliseconds timeout,
                                 std::size_t max_output_bytes) {
  command.standard_output = ToPipe{};
  const auto deadline = Clock::now() + timeout;
  auto child = start_process(command);
  if (!child) return fail(child.error());
  // Killing comes first, or the unlimited wait could last as long as the child does; the wait then
  // collects it, so no reaper thread is needed.
  const auto give_up = [&]() -> Result<CapturedRun> {
    ignore_error(child->kill_tree(), "the child may have ended by itself");
    ignore_error(child->wait(), "the time limit is the failure to tell");
    return fail("{} did not finish within {} ms", command.program.string(), timeout.count());
  };

  // Always present, since standard_output was set to ToPipe above.
  OutputPipe pipe = *child->take_standard_output();
  std::string output;
  bool cut = false;
  char buffer[8192];
  // The end of output comes only when every holder of the write end has closed it, so a process
  // started by the child that keeps standard output open also uses up the time limit.
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return give_up();
    auto got = pipe.read_within(buffer, left);
    if (!got) return fail(got.error());
    if (!*got) return give_up();
    if (**got == 0) break;
    // With a limit of 10000 and 8192 bytes kept, another 8192 arriving add 1808 and set `cut`;
    // later reads add nothing. The text never exceeds the limit, so the subtraction cannot wrap.
    const std::size_t kept = std::min(**got, max_output_bytes - output.size());
    output.append(buffer, kept);
    cut = cut || kept < **got;
  }
  // A child can close its output before it exits, so what remains of the time limit goes to the
  // wait; a negative rest becomes 0, which still checks once.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  auto status = child->wait_for(std::max(left, std::chrono::milliseconds(0)));
  if (!status) return fail(status.error());
  if (!*status) return give_up();
  return CapturedRun{.status = **status, .output = std::move(output), .output_cut = cut};
}

// An id above INT_MAX would turn negative as a pid_t, and kill() takes a negative number as a
// group.
Status kill_process_tree(uint32_t pid) {
  // 0 and 1 would reach this process's own group or every process; refuse them, this process
  // itself and the group it belongs to.
  if (pid <= 1 || pid > static_cast<uint32_t>(INT_MAX) || static_cast<pid_t>(pid) == ::getpid() ||
      static_cast<pid_t>(pid) == ::getpgrp()) {
    return fail(os_error(EINVAL));
  }
  // The negated id addresses the whole group. ESRCH means that no group has this id, so the signal
  // is then sent to the single process.
  if (::kill(-static_cast<pid_t>(pid), SIGKILL) == 0) return {};
  if (errno != ESRCH) return fail(last_os_error());
  if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0) return {};
  return fail(last_os_error());
}

// The start time counts from the system's start, so it can repeat after a reboot; boot_id tells
// those cases apart. Text that does not have the expected form fails with EPROTO.
Result<ProcessIdentity> process_identity(uint32_t pid) {
  auto stat = read_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return fail(stat.error());
  auto status = read_file(fmt::format("/proc/{}/status", pid));
  if (!status) return fail(status.error());
  auto boot = read_file("/proc/sys/kernel/random/boot_id");
  if (!boot) return fail(boot.error());

  // "PID (NAME) STATE PPID PGRP ..." where NAME may hold spaces and parentheses; the start time
  // is the 22nd field.
  const std::size_t open = stat->find('(');
  // The last ")" ends the name: in "42 (a) b) S 1 42" the name is "a) b" and the fields start at
  // "S".
  const std::size_t close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return fail(os_error(EPROTO));
  }
  ProcessIdentity identity;
  identity.name = stat->substr(open + 1, close - open - 1);
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  const auto number = [&](std::size_t field, auto& value) {
    // Splitting starts after the name, so the first entry is field 3, the state: the group, field
    // 5, is fields[2] and the start time, field 22, is fields[19]. A missing field becomes empty
    // text and is refused, as is one with anything after its digits.
    const std::string_view text = fields.size() > field - 3 ? fields[field - 3] : "";
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
  };
  if (fields.empty() || !number(5, identity.group) || !number(22, identity.start_time)) {
    return fail(os_error(EPROTO));
  }
  identity.ended = fields[0] == "Z" || fields[0] == "X";

  // "Uid:\tREAL\tEFFECTIVE\tSAVED\tFILESYSTEM"
  const std::size_t uid_line = status->find("\nUid:");
  const std::size_t digits =
      uid_line == std::string::npos ? uid_line : status->find_first_of("0123456789", uid_line);
  unsigned long real_uid = 0;
  if (digits == std::string::npos ||
      std::from_chars(status->data() + digits, status->data() + status->size(), real_uid).ec !=
          std::errc()) {
    return fail(os_error(EPROTO));
  }
  identity.same_user = real_uid == static_cast<unsigned long>(::getuid());
  // Cuts the newline that the system puts after the id.
  const std::size_t boot_end = boot->find_last_not_of(" \n");
  identity.boot_id = boot->substr(0, boot_end == std::string::npos ? 0 : boot_end + 1);
  return identity;
}

Result<std::vector<std::string>> process_command_line(uint32_t pid) {
  auto text = read_file(fmt::format("/proc/{}/cmdline", pid));
  if (!text) return fail(text.error());
  std::vector<std::string> arguments;
  std::string_view rest(*text);
  // Each argument ends in a zero byte, so "ls\0-l\0" gives two arguments, and two zero bytes in a
  // row keep an empty argument in its place. A last piece without a zero byte is kept too.
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    arguments.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return arguments;
}

uint64_t current_process_id() { return static_cast<uint64_t>(::getpid()); }

bool process_runs(uint64_t id) {
  // 0 would address this process's own group, and a larger id would not fit pid_t.
  if (id == 0 || id > static_cast<uint64_t>(std::numeric_limits<pid_t>::max())) return false;
  // Signal 0 only checks and sends nothing. EPERM means that the process exists but may not be
  // signalled; one that has ended but has not been collected counts as existing too.
  return ::kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM;
}

}  // namespace brackwen
