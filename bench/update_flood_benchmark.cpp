// The peak memory of an update whose updater floods its output, seen from outside.
//
// For each flood, a brackwen-test-shell over a fresh data folder runs its start-up update with a
// stand-in updater (BRACKWEN_FRESHCLAM) that writes the flood and exits; the rule step asks a
// closed loopback port, so nothing leaves the machine. While the job runs, update_status is
// polled every 500 ms, as the page does, until it says the job is over. Prints, per flood, the
// shell's peak resident memory (VmHWM), its resident memory after the job, the largest
// update_status answer, the number of log lines in the last answer and the wall time, with the
// load average.
// Arguments (optional): the test shell (default: beside this benchmark), the folder to work in
// (default: the temporary folder).
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "load_average.h"
#include "platform/process.h"
#include "test_shell_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace brackwen;
using brackwen::bench::run_startup_update;
using brackwen::bench::StartupUpdate;

struct Flood {
  std::string name;
  std::string script;  // the stand-in updater's body, after "#!/bin/sh"
};

const Flood kFloods[] = {
    {"1,000,000 output lines",
     "seq -f 'daily.cld: flood line %.0f of the updater output' 1 1000000\nexit 0\n"},
    {"one 56 MB output line without a line break",
     "head -c 56000000 /dev/zero | tr '\\0' x\nexit 0\n"},
    {"100 MB of error output",
     "yes 'WARNING: flood of the error output, line after line' | head -c 100000000 >&2\n"
     "exit 0\n"},
};

using brackwen::bench::load_average;

bool run_flood(const fs::path& shell, const fs::path& work, const Flood& flood) {
  const fs::path home = work / "home";
  fs::remove_all(home);
  fs::create_directories(home);
  const fs::path updater = work / "flooding-freshclam";
  std::ofstream(updater) << "#!/bin/sh\n" << flood.script;
  fs::permissions(updater, fs::perms::owner_all);

  const std::optional<StartupUpdate> update = run_startup_update(
      shell, {"--rules-releases-url", "http://127.0.0.1:9/latest"},
      {{"BRACKWEN_HOME", home.string()}, {"BRACKWEN_FRESHCLAM", updater.string()}}, 30min);
  if (!update) return false;
  const bool finished = update->finished;
  const double seconds = update->seconds;
  const double peak = update->peak_mib;
  const double after = update->rss_after_mib;
  const std::size_t largest_answer = update->largest_answer;
  const std::size_t last_lines =
      update->last_status.contains("lines") ? update->last_status["lines"].size() : 0;
  fmt::print(
      "{}: peak RSS {:.0f} MiB, RSS after the job {:.0f} MiB, largest update_status answer "
      "{:.1f} MB, {} lines in the last answer, {:.1f} s{}; load {}\n",
      flood.name, peak, after, static_cast<double>(largest_answer) / 1e6, last_lines, seconds,
      finished ? "" : " (the job did not finish)", load_average());
  return finished;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path shell = brackwen::bench::test_shell_program(argc, argv);
  const fs::path work = (argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path()) /
                        fmt::format("brackwen-update-flood-{}", ::getpid());
  fs::create_directories(work);
  bool all = true;
  for (const Flood& flood : kFloods) all = run_flood(shell, work, flood) && all;
  fs::remove_all(work);
  return all ? 0 : 1;
}
