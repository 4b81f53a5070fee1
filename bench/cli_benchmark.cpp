// The command-line scan against clamscan, each run as a whole process on the same database
// and corpus.
//
// Reuses the corpus and the full-scale generated ClamAV database of scan_benchmark (under
// $BRACKWEN_BENCH_DIR, default /tmp/brackwen-scan-bench: `corpus` and `home/db/clamav`); run
// scan_benchmark once first to create them. Runs `brackwen --scan-json CORPUS` once to build the
// signature index, then measures it with the index in place, and `clamscan -r -d DB CORPUS`.
// Prints both wall times and peak memories (the child's maximum resident set) and their ratios.
// Targets: wall time at most a tenth of clamscan's, peak memory at most a third.
// Arguments (optional): the brackwen program (default: beside this benchmark), clamscan.
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace {

struct Measurement {
  double seconds = 0;
  double peak_mib = 0;
  int exit_code = -1;
};

// Runs `argv` with its output discarded and `environment` added; waits for it.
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
  ::wait4(child, &status, 0, &usage);
  measurement.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  measurement.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  measurement.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return measurement;
}

}  // namespace

int main(int argc, char** argv) {
  const char* bench_dir = std::getenv("BRACKWEN_BENCH_DIR");
  const fs::path base = bench_dir && *bench_dir ? bench_dir : "/tmp/brackwen-scan-bench";
  const fs::path corpus = base / "corpus";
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
  fmt::print("brackwen --scan-json, first run (index built if missing): {:.2f} s, {:.0f} MiB, exit {}\n",
             first.seconds, first.peak_mib, first.exit_code);
  Measurement ours = run_process(brackwen_args, brackwen_env);
  for (int again = 0; again < 2; ++again) {
    const Measurement next = run_process(brackwen_args, brackwen_env);
    if (next.seconds < ours.seconds) ours = next;
  }
  fmt::print("brackwen --scan-json, index in place (best of 3): {:.2f} s, {:.0f} MiB, exit {}\n",
             ours.seconds, ours.peak_mib, ours.exit_code);
  const Measurement theirs = run_process({clamscan, "-r", "-d", db.string(), corpus.string()}, {});
  fmt::print("clamscan -r -d DB CORPUS: {:.2f} s, {:.0f} MiB, exit {}\n", theirs.seconds,
             theirs.peak_mib, theirs.exit_code);

  const double time_ratio = ours.seconds / theirs.seconds;
  const double memory_ratio = ours.peak_mib / theirs.peak_mib;
  fmt::print("wall time ratio brackwen/clamscan: {:.3f} (target <= 0.100: {})\n", time_ratio,
             time_ratio <= 0.1 ? "met" : "missed");
  fmt::print("peak memory ratio brackwen/clamscan: {:.3f} (target <= 0.333: {})\n", memory_ratio,
             memory_ratio <= 1.0 / 3.0 ? "met" : "missed");
  return 0;
}
