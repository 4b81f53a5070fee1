#include "ai/runtime_process.h"

#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "ai/runtime_binary.h"
#include "ai/runtime_http.h"
#include "ai/runtime_pid_file.h"
#include "base/json.h"
#include "base/utf8.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/tcp.h"

namespace brackwen {
namespace {

using namespace std::chrono_literals;

constexpr int kStartTries = 50;
constexpr auto kStartPollPause = 200ms;
// How long a stop waits for the ended runtime to be gone, so that its port is free again.
constexpr auto kStopGrace = 5s;
constexpr auto kStopPollPause = 20ms;

bool answers(const RuntimeSettings& settings) {
  return runtime_get_json(settings, "/api/version").has_value();
}

// Who listens on the runtime's port.
struct PortHolders {
  bool held = false;        // some socket listens there, or the system could not say
  bool only_group = false;  // held, and every listener belongs to processes of the group asked
  std::string holder;       // " (process {pid}, {name})" for one listener outside that group
};

PortHolders port_holders(uint16_t port, std::optional<uint32_t> group) {
  auto listeners = loopback_port_listeners(port);
  if (!listeners) return PortHolders{.held = true};  // cannot tell: not provably the runtime's
  PortHolders holders{.held = !listeners->empty(), .only_group = !listeners->empty()};
  for (const PortListener& listener : *listeners) {
    // A listener whose owner cannot be seen belongs to another user: never the runtime's.
    holders.only_group = holders.only_group && !listener.owners.empty();
    for (uint32_t owner : listener.owners) {
      auto identity = process_identity(owner);
      if (identity && group && identity->group == *group) continue;
      holders.only_group = false;
      if (holders.holder.empty()) {
        holders.holder = identity ? fmt::format(" (process {}, {})", owner, identity->name)
                                  : fmt::format(" (process {})", owner);
      }
    }
  }
  return holders;
}

Error port_taken(const RuntimeSettings& settings, const std::string& holder) {
  return Error(
      fmt::format("something is already answering on {}{}; stop it first or pick another --port",
                  settings.base_url(), holder));
}

// The process group of the runtime that this program started and that should be serving now.
std::optional<uint32_t> our_runtime_group(const RuntimeSettings& settings, RuntimeProcess* own) {
  if (own != nullptr && !own->ended()) return own->pid();
  auto record = read_runtime_pid_file(settings.pid_file());
  if (record && check_recorded_process(*record).state == RecordedProcess::kRunning) {
    return record->pid;  // started as the leader of its own group
  }
  return std::nullopt;
}

void remove_pid_file(const RuntimeSettings& settings) {
  std::error_code ignored;
  std::filesystem::remove(settings.pid_file(), ignored);
}

Status stop_own(const RuntimeSettings& settings, RuntimeProcess& own) {
  Status stopped = own.stop();
  if (own.ended()) {
    // Gone for good; the pid file may already name a later start's runtime.
    auto record = read_runtime_pid_file(settings.pid_file());
    if (record && record->pid == own.pid()) remove_pid_file(settings);
  }
  if (!stopped) return fail(stopped.error().wrap("could not stop process {}", own.pid()));
  return {};
}

}  // namespace

std::shared_ptr<RuntimeProcess> RuntimeProcess::hold(ChildProcess child) {
  std::shared_ptr<RuntimeProcess> held(new RuntimeProcess(std::move(child)));
  try {
    std::thread([held] {
      ignore_error(held->child_.wait_until_ended(),
                   "only the end is waited for; how it ended is not asked");
      std::lock_guard lock(held->mutex_);
      held->collect_locked();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: ended() and stop() collect the child once they see it has ended.
  }
  return held;
}

RuntimeProcess::RuntimeProcess(ChildProcess child) : pid_(child.pid()), child_(std::move(child)) {}

bool RuntimeProcess::collect_locked() {
  if (!ended_) {
    auto status = child_.wait_for(0ms);
    if (status && *status) ended_ = **status;
  }
  return ended_.has_value();
}

std::optional<ExitStatus> RuntimeProcess::ended() {
  std::lock_guard lock(mutex_);
  collect_locked();
  return ended_;
}

Status RuntimeProcess::stop() {
  std::unique_lock lock(mutex_);
  if (collect_locked()) return fail("it had already ended ({})", ended_->text());
  if (auto killed = child_.kill_tree(); !killed) return killed;
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  while (!collect_locked() && std::chrono::steady_clock::now() < deadline) {
    lock.unlock();
    std::this_thread::sleep_for(kStopPollPause);
    lock.lock();
  }
  return {};
}

Result<std::shared_ptr<RuntimeProcess>> start_runtime(
    const RuntimeSettings& settings, std::span<const std::filesystem::path> engine_dirs) {
  if (const PortHolders before = port_holders(settings.port, std::nullopt);
      before.held || answers(settings)) {
    return fail(port_taken(settings, before.holder));
  }
  const RuntimeBinary binary = find_runtime_binary(engine_dirs);
  if (!binary.path)
    return fail("no Ollama binary found (set BRACKWEN_OLLAMA or bundle runtime/ollama)");

  std::error_code error;
  std::filesystem::create_directories(settings.model_dir(), error);
  if (error) return fail(os_error(error.value()));
  // Emptied here, then opened for appending by the child: an older runtime still writing to it
  // appends at the end instead of leaving a hole before the new output.
  if (auto emptied = write_file(settings.log_file(), ""); !emptied) return fail(emptied.error());

  auto child = start_process(
      ProcessCommand{.program = *binary.path,
                     .arguments = {std::string(kRuntimeServeArgument)},
                     .environment = {{"OLLAMA_HOST", "127.0.0.1:" + std::to_string(settings.port)},
                                     {"OLLAMA_MODELS", settings.model_dir().string()}},
                     .standard_output = ToFile{settings.log_file()},
                     .standard_error = ToFile{settings.log_file()}});
  if (!child) return fail(child.error());
  const uint32_t pid = child->pid();
  // Recorded while the child is not yet collected, so that its identity can still be read.
  if (auto written = write_runtime_pid_file(settings.pid_file(), pid); !written) {
    return fail(written.error());
  }
  std::shared_ptr<RuntimeProcess> runtime = RuntimeProcess::hold(*std::move(child));

  for (int attempt = 0; attempt < kStartTries; ++attempt) {
    if (answers(settings)) {
      // Whatever answers must be the child (or what it started), not a server that took the
      // port first while the child failed to listen.
      const PortHolders holders = port_holders(settings.port, pid);
      if (holders.only_group) return runtime;
      return fail(port_taken(settings, holders.holder));
    }
    if (const auto ended = runtime->ended()) {
      return fail("Ollama ended before it answered on {} ({}); see {}", settings.base_url(),
                  ended->text(), display(settings.log_file()));
    }
    std::this_thread::sleep_for(kStartPollPause);
  }
  return fail("Ollama did not answer on {} within 10 s; see {}", settings.base_url(),
              display(settings.log_file()));
}

Status stop_runtime(const RuntimeSettings& settings, RuntimeProcess* own) {
  if (own != nullptr) return stop_own(settings, *own);
  auto record = read_runtime_pid_file(settings.pid_file());
  if (!record) return fail(record.error());
  const auto could_not = [&](Error why) {
    return fail(std::move(why).wrap("could not stop process {}", record->pid));
  };
  const RecordedProcessCheck check = check_recorded_process(*record);
  switch (check.state) {
    case RecordedProcess::kGone:
      remove_pid_file(settings);
      return could_not(Error(check.reason));
    case RecordedProcess::kStranger:
      return could_not(Error(check.reason + "; nothing was signalled and the pid file is kept"));
    case RecordedProcess::kRunning:
      break;
  }
  // kill_process_tree refuses this process and its own group.
  if (auto killed = kill_process_tree(record->pid); !killed) return could_not(killed.error());
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  while (check_recorded_process(*record).state == RecordedProcess::kRunning &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kStopPollPause);
  }
  remove_pid_file(settings);
  return {};
}

bool our_runtime_answers(const RuntimeSettings& settings, RuntimeProcess* own) {
  const std::optional<uint32_t> group = our_runtime_group(settings, own);
  return group && answers(settings) && port_holders(settings.port, *group).only_group;
}

}  // namespace brackwen
