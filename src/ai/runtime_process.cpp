#include "ai/runtime_process.h"

#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "ai/runtime_binary.h"
#include "ai/runtime_http.h"
#include "base/utf8.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/process.h"

namespace brackwen {
namespace {

using namespace std::chrono_literals;

constexpr int kStartTries = 50;
constexpr auto kStartPollPause = 200ms;
// How long a stop waits for the ended runtime to be gone, so that its port is free again.
constexpr auto kStopGrace = 5s;

bool answers(const RuntimeSettings& settings) {
  return runtime_get_json(settings, "/api/version").has_value();
}

// The pid file's text as a process id: digits only, above 1.
std::optional<uint32_t> parse_pid_text(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value <= 1 || value > INT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

bool runs_runtime(uint32_t pid) {
  auto arguments = process_command_line(pid);
  return arguments && arguments->size() == 2 && (*arguments)[1] == kRuntimeServeArgument;
}

// Whether process `pid` has gone (or is only a zombie waiting for its parent).
bool has_ended(uint32_t pid) {
  auto arguments = process_command_line(pid);
  return !arguments || arguments->empty();
}

}  // namespace

Result<uint32_t> start_runtime(const RuntimeSettings& settings) {
  if (answers(settings)) {
    return fail("something is already answering on {}; stop it first or pick another --port",
                settings.base_url());
  }
  const RuntimeBinary binary = find_runtime_binary();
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
  if (auto written = write_file(settings.pid_file(), std::to_string(pid)); !written) {
    return fail(written.error());
  }

  for (int attempt = 0; attempt < kStartTries; ++attempt) {
    if (answers(settings)) return pid;
    std::this_thread::sleep_for(kStartPollPause);
  }
  return fail("Ollama did not answer on {} within 10 s; see {}", settings.base_url(),
              display(settings.log_file()));
}

Status stop_runtime(const RuntimeSettings& settings) {
  auto text = read_data_file(settings.pid_file());
  if (text && !is_valid_utf8(*text)) text = fail("stream did not contain valid UTF-8");
  if (!text) return fail(text.error().wrap("no pid file; was it started with `ai start`?"));
  const std::string pid_text(trim_unicode_space(*text));

  const std::optional<uint32_t> pid = parse_pid_text(pid_text);
  // kill_process_tree refuses this process and its own group.
  const bool ended = pid && runs_runtime(*pid) && kill_process_tree(*pid).has_value();
  if (ended) {
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    while (!has_ended(*pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
  }
  std::error_code ignored;
  std::filesystem::remove(settings.pid_file(), ignored);
  if (!ended) return fail("could not stop process {}", pid_text);
  return {};
}

}  // namespace brackwen
