// The command-line scan against clamscan, each run as a whole process on the same database
// and corpus.
//
// Reuses the corpus and the full-scale generated ClamAV database of scan_benchmark (under
// $BRACKWEN_BENCH_DIR, default /tmp/brackwen-scan-bench: `corpus` and `home/db/clamav`); run
// scan_benchmark once first to create them. Runs `brackwen --scan-json CORPUS` once to build the
// signature index, then measures it with the index in place, and `clamscan -r -d DB CORPUS`.
// Prints both wall times, minor page faults and peak memories (the child's maximum resident set,
// and beside it how much of the resident set was private memory, mapped pages of the signature
// index and other mapped file pages when it was largest, sampled from /proc/PID/status and
// /proc/PID/smaps) and their ratios, with the load average.
// Targets: wall time at most a tenth of clamscan's, peak memory at most a quarter.
// Then, when the YARA Forge core rules are in the shared data (or given as the third argument),
// `brackwen --scan-json` with only those rules in its `yara` folder against `yara -p 8 -r` with
// the same rule file, and a start of brackwen on an empty folder with the saved rule set.
// BRACKWEN_BENCH_NO_CLAMSCAN leaves clamscan out; BRACKWEN_BENCH_CORPUS names another corpus.
// Arguments (optional): the brackwen program (default: beside this benchmark), clamscan, the
// Forge rule zip.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "load_average.h"

namespace fs = std::filesystem;

namespace {

struct Measurement {
  double seconds = 0;
  double user = 0;
  double system = 0;
  double peak_mib = 0;
  // The resident set when it was largest among the samples: private memory, pages of the
  // signature index and other file pages.
  double private_mib = 0;
  double index_mib = 0;
  double file_mib = 0;
  long minor_faults = 0;
  int exit_code = -1;
};

using brackwen::bench::load_average;

// RssAnon, RssFile and RssShmem of a running process, in KiB; false once it is gone.
bool sample_resident(pid_t pid, double& anon, double& file, double& shmem) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  if (!in) return false;
  std::string line;
  bool any = false;
  while (std::getline(in, line)) {
    auto value = [&](const char* key, double& out) {
      if (line.rfind(key, 0) == 0) {
        out = std::stod(line.substr(std::string_view(key).size()));
        any = true;
      }
    };
    value("RssAnon:", anon);
    value("RssFile:", file);
    value("RssShmem:", shmem);
  }
  return any;
}

// The resident pages of the mappings of signature index files (*.bwx) of a running process, in
// KiB.
double index_resident_kib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/smaps", pid));
  std::string line;
  bool in_index = false;
  double total = 0;
  while (std::getline(in, line)) {
    const bool is_mapping = !line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
                            line.find('-') < line.find(' ');
    if (is_mapping) {
      in_index = line.ends_with(".bwx");
    } else if (in_index && line.rfind("Rss:", 0) == 0) {
      total += std::stod(line.substr(4));
    }
  }
  return total;
}

// Runs `argv` with its output discarded and `environment` added; waits for it, sampling its
// resident set every 10 ms.
Measurement run_process(const std::vector<std::string>& argv,
                        const std::vector<std::pair<std::string, std::string>>& environment) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  Measurement measurement;
  int status = 0;
  rusage usage{};
  double largest = 0;
  for (;;) {
    const pid_t done = ::wait4(child, &status, WNOHANG, &usage);
    if (done == child) break;
    double anon = 0, file = 0, shmem = 0;
    if (sample_resident(child, anon, file, shmem) && anon + file + shmem > largest) {
      largest = anon + file + shmem;
      const double index = index_resident_kib(child);
      measurement.private_mib = anon / 1024.0;
      measurement.index_mib = index / 1024.0;
      measurement.file_mib = (file + shmem - index) / 1024.0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  measurement.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  measurement.user = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6;
  measurement.system = usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
  measurement.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  measurement.minor_faults = usage.ru_minflt;
  measurement.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return measurement;
}

void print_measurement(const std::string& label, const Measurement& m) {
  fmt::print(
      "{}: wall {:.2f} s, user {:.2f} s, sys {:.2f} s, {} minor faults, max RSS {:.0f} MiB (at "
      "the largest sample: private {:.0f} MiB, index pages {:.0f} MiB, other mapped files {:.0f} "
      "MiB), exit {}; load {}\n",
      label, m.seconds, m.user, m.system, m.minor_faults, m.peak_mib, m.private_mib, m.index_mib,
      m.file_mib, m.exit_code, load_average());
}

Measurement best_of_three(const std::vector<std::string>& argv,
                          const std::vector<std::pair<std::string, std::string>>& environment) {
  Measurement best = run_process(argv, environment);
  for (int again = 0; again < 2; ++again) {
    const Measurement next = run_process(argv, environment);
    if (next.seconds < best.seconds) best = next;
  }
  return best;
}

// The Forge rules against yara itself; skipped when the rules or the yara program are missing.
void compare_with_yara(const fs::path& base, const fs::path& corpus, const std::string& brackwen,
                       const fs::path& rules_zip) {
  if (!fs::exists(rules_zip) || std::system("command -v yara > /dev/null") != 0) {
    fmt::print("YARA comparison skipped: no {} or no yara program\n", rules_zip.string());
    return;
  }
  const fs::path home = base / "home-yara";
  const fs::path rules = home / "db" / "yara" / "yara-rules-core.yar";
  if (!fs::exists(rules)) {
    fs::create_directories(rules.parent_path());
    const std::string unzip =
        fmt::format("unzip -p '{}' '*.yar' > '{}'", rules_zip.string(), rules.string());
    if (std::system(unzip.c_str()) != 0) {
      fmt::print("YARA comparison skipped: could not unpack {}\n", rules_zip.string());
      return;
    }
  }
  const std::vector<std::pair<std::string, std::string>> env = {{"BRACKWEN_HOME", home.string()}};
  print_measurement("brackwen --scan-json, Forge rules only, first run",
                    run_process({brackwen, "--scan-json", corpus.string()}, env));
  print_measurement("brackwen --scan-json, Forge rules only, saved set (best of 3)",
                    best_of_three({brackwen, "--scan-json", corpus.string()}, env));
  const fs::path empty = base / "empty";
  fs::create_directories(empty);
  print_measurement("brackwen --scan-json EMPTY-FOLDER, start with the saved set (best of 3)",
                    best_of_three({brackwen, "--scan-json", empty.string()}, env));
  print_measurement("yara -p 8 -r RULES CORPUS (best of 3)",
                    best_of_three({"yara", "-p", "8", "-r", rules.string(), corpus.string()}, {}));
}

}  // namespace

int main(int argc, char** argv) {
  const char* bench_dir = std::getenv("BRACKWEN_BENCH_DIR");
  const fs::path base = bench_dir && *bench_dir ? bench_dir : "/tmp/brackwen-scan-bench";
  // BRACKWEN_BENCH_CORPUS picks another corpus, e.g. a modest one for clamscan's long runs.
  const char* corpus_override = std::getenv("BRACKWEN_BENCH_CORPUS");
  const fs::path corpus = corpus_override && *corpus_override ? corpus_override : base / "corpus";
  const fs::path home = base / "home";
  const fs::path db = home / "db" / "clamav";
  if (!fs::is_directory(corpus) || !fs::is_directory(db)) {
    fmt::print(stderr, "no corpus or database under {}: run scan_benchmark once first\n",
               base.string());
    return 1;
  }
  const std::string brackwen =
      argc > 1 ? argv[1] : (fs::canonical("/proc/self/exe").parent_path() / "brackwen").string();
  const std::string clamscan = argc > 2 ? argv[2] : "clamscan";
  const std::vector<std::pair<std::string, std::string>> brackwen_env = {
      {"BRACKWEN_HOME", home.string()}};
  const std::vector<std::string> brackwen_args = {brackwen, "--scan-json", corpus.string()};

  const Measurement first = run_process(brackwen_args, brackwen_env);
  print_measurement("brackwen --scan-json, first run (index built if missing)", first);
  const Measurement ours = best_of_three(brackwen_args, brackwen_env);
  print_measurement("brackwen --scan-json, index in place (best of 3)", ours);
  if (std::getenv("BRACKWEN_BENCH_NO_CLAMSCAN") == nullptr) {
    const Measurement theirs =
        run_process({clamscan, "-r", "-d", db.string(), corpus.string()}, {});
    print_measurement("clamscan -r -d DB CORPUS", theirs);
    const double time_ratio = ours.seconds / theirs.seconds;
    const double memory_ratio = ours.peak_mib / theirs.peak_mib;
    fmt::print("wall time ratio brackwen/clamscan: {:.3f} (target <= 0.100: {})\n", time_ratio,
               time_ratio <= 0.1 ? "met" : "missed");
    fmt::print("peak memory ratio brackwen/clamscan: {:.3f} (target <= 0.250: {})\n", memory_ratio,
               memory_ratio <= 0.25 ? "met" : "missed");
    fmt::print("minor page fault ratio brackwen/clamscan: {:.3f}\n",
               static_cast<double>(ours.minor_faults) / static_cast<double>(theirs.minor_faults));
  }
  compare_with_yara(
      base, corpus, brackwen,
      argc > 3 ? fs::path(argv[3])
               : fs::path("/work/shared/data/yara-forge-core-2024/yara-forge-rules-core.zip"));
  return 0;
}
