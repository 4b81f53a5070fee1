// The peak memory of a deep scan whose daemon floods its reply, seen from outside.
//
// A brackwen-test-shell over a fresh data folder runs one folder scan with the full engine. The
// daemon is the tests' fake_clamd (BRACKWEN_CLAMD), which answers PING and then streams, for the
// scan's folder, the given number of bytes of clean reply lines ("P/clean-NNNNNN: OK") and last
// one line for the folder's one file ("P/eicar.com: Fake.Eicar FOUND"). Once the shell has
// settled, its peak resident memory is set back (clear_refs), then the scan runs while
// scan_status is polled every 400 ms, as the page does. Prints the shell's peak resident memory
// (VmHWM) before and after the scan, the wall time, what the report's engines say and how many
// files it counts infected, with the load average.
// Arguments (optional): the flood in bytes (default 1 GiB), the test shell and the fake daemon
// (default: beside this benchmark).
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "base/json.h"
#include "clamd/resident_files.h"
#include "load_average.h"
#include "platform/process.h"
#include "test_shell_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace brackwen;
using brackwen::bench::invoke;
using brackwen::bench::load_average;
using brackwen::bench::read_port;
using brackwen::bench::status_mib;

}  // namespace

int main(int argc, char** argv) {
  const uint64_t flood = argc > 1 ? std::stoull(argv[1]) : 1ull << 30;
  const fs::path here = fs::canonical("/proc/self/exe").parent_path();
  const fs::path shell = argc > 2 ? fs::path(argv[2]) : here / "brackwen-test-shell";
  const fs::path daemon = argc > 3 ? fs::path(argv[3]) : here / "fake_clamd";
  const fs::path work =
      fs::temp_directory_path() / fmt::format("brackwen-resident-flood-{}", ::getpid());
  const fs::path home = work / "home";
  const fs::path target = work / "target";
  fs::create_directories(home);
  fs::create_directories(target);
  std::ofstream(target / "eicar.com") << "stands for a file the daemon finds\n";

  auto child = start_process(
      {.program = shell,
       .arguments = {"--port", "0", "--rules-releases-url", "http://127.0.0.1:9/latest"},
       .environment = {{"BRACKWEN_HOME", home.string()},
                       {"BRACKWEN_FRESHCLAM", (home / "no-freshclam").string()},
                       {"BRACKWEN_CLAMD", daemon.string()},
                       {"FAKE_CLAMD_MULTISCAN", fmt::format("flood:{}", flood)}},
       .standard_output = ToPipe{}});
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().full_text().c_str());
    return 1;
  }
  OutputPipe out = *child->take_standard_output();
  const std::optional<uint16_t> port = read_port(out);
  std::this_thread::sleep_for(2s);  // the start-up work settles
  std::ofstream(fmt::format("/proc/{}/clear_refs", child->pid())) << "5";
  const double before = status_mib(child->pid(), "VmHWM:");

  const auto started = Clock::now();
  const std::string arguments = Json{
      {"kind", "folder"},
      {"folder", target.string()},
      {"quarantine", false},
      {"official", true}}.dump();
  bool finished = port && invoke(*port, "scan_start", arguments).has_value();
  Json report;
  while (finished && Clock::now() - started < 30min) {
    std::this_thread::sleep_for(400ms);
    auto status = parse_json(invoke(*port, "scan_status").value_or("{}"));
    if (status && status->is_object() && (*status)["running"] == false) {
      report = (*status)["report"];
      break;
    }
  }
  finished = finished && report.is_object();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const double peak = status_mib(child->pid(), "VmHWM:");
  ignore_error(child->kill_tree(), "the daemon may have ended already");
  ignore_error(child->wait(), "only collected");
  if (auto files = current_resident_files(home / "engine")) fs::remove_all(files->run_dir);
  fs::remove_all(work);
  if (!finished) {
    fmt::print(stderr, "the scan did not finish\n");
    return 1;
  }
  fmt::print(
      "deep scan of a {:.0f} MiB daemon reply: peak RSS {:.1f} MiB before, {:.1f} MiB after "
      "(+{:.1f} MiB), {:.1f} s; engines {}, infected {}; load {}\n",
      static_cast<double>(flood) / (1 << 20), before, peak, peak - before, seconds,
      report["engines"].dump(), report["infected"].dump(), load_average());
  return 0;
}
