// The start of a one-file scan with the YARA Forge core rules saved from an earlier start,
// against `yara -C` with the same rules compiled ahead, side by side in one run.
//
// Under $BRACKWEN_BENCH_DIR (default /tmp/brackwen-rule-start-bench): a data folder whose
// `yara` folder holds only the Forge rules, the rules compiled by yarac, and a small file to
// scan. brackwen runs once to compile and save its rule set; then `brackwen --scan-json FILE`
// and `yara -C COMPILED FILE` run in turn, 15 times each, and the medians of wall, user and
// system time are printed with the ratio of each pair's wall times. Target: brackwen's median
// wall at most yara's (ratio <= 1.00).
// Arguments (optional): the brackwen program (default: beside this benchmark), the Forge zip.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "timed_run.h"

namespace fs = std::filesystem;
using brackwen::bench::median;
using brackwen::bench::run_timed;
using brackwen::bench::TimedRun;

constexpr int kRuns = 15;

int main(int argc, char** argv) {
  const char* bench_dir = std::getenv("BRACKWEN_BENCH_DIR");
  const fs::path base = bench_dir && *bench_dir ? bench_dir : "/tmp/brackwen-rule-start-bench";
  const std::string brackwen =
      argc > 1 ? argv[1] : (fs::canonical("/proc/self/exe").parent_path() / "brackwen").string();
  const fs::path zip =
      argc > 2 ? fs::path(argv[2])
               : fs::path("/work/shared/data/yara-forge-core-2024/yara-forge-rules-core.zip");
  const fs::path home = base / "home";
  const fs::path rules = home / "db" / "yara" / "yara-rules-core.yar";
  const fs::path compiled = base / "yara-rules-core.yarc";
  const fs::path target = base / "one-file.txt";
  if (!fs::exists(rules)) {
    fs::create_directories(rules.parent_path());
    const std::string unzip =
        fmt::format("unzip -p '{}' '*.yar' > '{}'", zip.string(), rules.string());
    if (std::system(unzip.c_str()) != 0) {
      fmt::print(stderr, "could not unpack {}\n", zip.string());
      return 1;
    }
  }
  if (std::system(fmt::format("yarac '{}' '{}'", rules.string(), compiled.string()).c_str()) != 0) {
    fmt::print(stderr, "yarac could not compile {}\n", rules.string());
    return 1;
  }
  std::ofstream(target) << "a small file with nothing in it\n";

  const std::vector<std::string> ours = {brackwen, "--scan-json", target.string()};
  const std::vector<std::string> theirs = {"yara", "-C", compiled.string(), target.string()};
  const TimedRun first = run_timed(ours, home);  // compiles and saves the rule set
  fmt::print("brackwen first start (compiles and saves): wall {:.2f} s, exit {}\n", first.wall,
             first.exit_code);
  run_timed(theirs, home);
  std::vector<double> wall, user, system, yara_wall, yara_user, yara_system, ratios;
  for (int run = 0; run < kRuns; ++run) {
    const TimedRun a = run_timed(ours, home);
    const TimedRun b = run_timed(theirs, home);
    wall.push_back(a.wall);
    user.push_back(a.user);
    system.push_back(a.system);
    yara_wall.push_back(b.wall);
    yara_user.push_back(b.user);
    yara_system.push_back(b.system);
    ratios.push_back(a.wall / b.wall);
  }
  const double ratio = median(wall) / median(yara_wall);
  fmt::print("yara -C COMPILED FILE: wall {:.3f} s, user {:.3f} s, sys {:.3f} s (medians of {})\n",
             median(yara_wall), median(yara_user), median(yara_system), kRuns);
  fmt::print(
      "brackwen --scan-json FILE, saved set: wall {:.3f} s ({:.2f}x yara's, target <= "
      "1.00: {}), user {:.3f} s, sys {:.3f} s\n",
      median(wall), ratio, ratio <= 1.0 ? "met" : "missed", median(user), median(system));
  fmt::print("median of the pairs' wall ratios: {:.2f}\n", median(ratios));
  return 0;
}
