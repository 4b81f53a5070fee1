// The memory and time a scan takes for many files, two builds of the program side by side.
//
// Runs the build before a change and the build after it, one after the other on each case, and
// prints each figure of the build after with its ratio to the one before:
//   - `brackwen --scan-json TREE`: wall and CPU time, peak resident memory, and that peak above
//     the idle program (the same command on an empty folder: the program with its signatures
//     loaded);
//   - the window's scan job, a folder scan through brackwen-test-shell: the time from
//     `scan_start` until `scan_status` says it is over (polled every 400 ms, as the page does),
//     the shell's CPU time meanwhile, and its peak resident memory above its resident memory
//     while it idled with its signatures loaded;
// on two trees:
//   - 1,000,000 empty files in 1,000 folders with paths of about 48 bytes, made once as
//     `million` under $BRACKWEN_BENCH_DIR (default /tmp/brackwen-scan-bench), with a data
//     folder whose database holds one hash (`million-home`);
//   - the corpus of scan_benchmark with its full-scale database (`corpus` and `home` there; run
//     scan_benchmark once first), left out when it is missing.
// Each case runs BRACKWEN_BENCH_RUNS times (default 3), the two builds taking turns; the median
// of each figure is printed. Every report of the build after is compared with the build
// before's, byte for byte apart from the two figures of time (`started_unix`, `seconds`).
// Target: for the million files, peak above idle at most 120 MB and wall time no longer than
// before, for both ways.
// Arguments: the folder of the build before (holding brackwen and brackwen-test-shell; made, for
// example, from `git archive` of the earlier commit), and optionally the folder of the build
// after (default: this benchmark's own).
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "linked_database.h"
#include "load_average.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "test_shell_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using brackwen::Json;
using brackwen::bench::invoke;
using brackwen::bench::link_database;
using brackwen::bench::load_average;
using brackwen::bench::status_mib;

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 1000;

// One measured scan.
struct Figures {
  double wall = 0;       // seconds
  double cpu = 0;        // seconds, user and system, all threads
  double peak_mib = 0;   // the largest resident set
  double above_mib = 0;  // that, less the idle program's
  std::string report;    // the report's JSON, its figures of time set to 0
};

// The report's JSON text with `started_unix` and `seconds` set to 0; empty when it is not a
// report.
std::string without_times(Json report) {
  if (!report.is_object()) return {};
  report["started_unix"] = 0;
  report["seconds"] = 0;
  return report.dump();
}

// Runs `brackwen --scan-json target` with BRACKWEN_HOME=`home`; its output line kept in `out`.
Figures run_command_line(const fs::path& program, const fs::path& home, const fs::path& target,
                         const fs::path& out) {
  const auto start = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    const int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(file, 1);
    ::dup2(null, 2);
    ::setenv("BRACKWEN_HOME", home.c_str(), 1);
    ::execl(program.c_str(), program.c_str(), "--scan-json", target.c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  Figures figures;
  figures.wall = std::chrono::duration<double>(Clock::now() - start).count();
  figures.cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                usage.ru_stime.tv_usec / 1e6;
  figures.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  auto line = brackwen::parse_json(text.str());
  if (line && line->is_object() && (*line)["ok"] == true) {
    Json whole = *line;
    whole["report"] = without_times((*line)["report"]);
    figures.report = whole.dump();
  } else {
    fmt::print(stderr, "{} --scan-json {} failed: {}\n", program.string(), target.string(),
               text.str());
  }
  return figures;
}

Figures scan_by_command_line(const fs::path& bin, const fs::path& home, const fs::path& tree,
                             const fs::path& empty, const fs::path& base) {
  const fs::path program = bin / "brackwen";
  const Figures idle = run_command_line(program, home, empty, base / "out-idle.json");
  Figures figures = run_command_line(program, home, tree, base / "out-scan.json");
  figures.above_mib = figures.peak_mib - idle.peak_mib;
  return figures;
}

// The CPU time of process `pid` so far, in seconds.
double cpu_seconds(uint32_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Whether the overview says the signatures are ready and the start-up update is over.
bool settled(uint16_t port) {
  auto overview = invoke(port, "overview");
  auto update = invoke(port, "update_status");
  if (!overview || !update) return false;
  auto load = brackwen::parse_json(*overview);
  auto status = brackwen::parse_json(*update);
  if (!load || !load->is_object() || !status || !status->is_object()) return false;
  const Json& state = (*load)["load"];
  return state.is_object() && state["state"] == "ready" && (*status)["running"] == false &&
         !(*status)["lines"].empty();
}

// A folder scan of `tree` by the window's scan job, through the test shell of `bin`.
std::optional<Figures> scan_by_job(const fs::path& bin, const fs::path& home, const fs::path& tree,
                                   const fs::path& updater) {
  std::optional<brackwen::bench::RunningShell> shell = brackwen::bench::start_shell(
      bin / "brackwen-test-shell", {"--rules-releases-url", "http://127.0.0.1:9/latest"},
      {{"BRACKWEN_HOME", home.string()}, {"BRACKWEN_FRESHCLAM", updater.string()}});
  if (!shell) return std::nullopt;
  const uint16_t port = shell->port;
  const uint32_t pid = shell->child.pid();
  std::optional<Figures> figures;
  const auto started = Clock::now();
  bool ready = false;
  while (!(ready = settled(port)) && Clock::now() - started < 10min)
    std::this_thread::sleep_for(200ms);
  if (ready) {
    std::this_thread::sleep_for(1s);
    const double idle_mib = status_mib(pid, "VmRSS:");
    std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5";
    const double cpu_before = cpu_seconds(pid);
    const auto scan_start = Clock::now();
    const std::string arguments = Json{
        {"kind", "folder"},
        {"folder", tree.string()},
        {"quarantine", false},
        {"official", false}}.dump();
    std::optional<Json> status;
    if (invoke(port, "scan_start", arguments)) {
      for (;;) {
        std::this_thread::sleep_for(400ms);
        auto answer = invoke(port, "scan_status");
        if (!answer) break;
        auto value = brackwen::parse_json(*answer);
        if (value && value->is_object() && (*value)["running"] == false) {
          status = *value;
          break;
        }
      }
    }
    if (status) {
      figures.emplace();
      figures->wall = std::chrono::duration<double>(Clock::now() - scan_start).count();
      figures->cpu = cpu_seconds(pid) - cpu_before;
      figures->peak_mib = status_mib(pid, "VmHWM:");
      figures->above_mib = figures->peak_mib - idle_mib;
      figures->report = without_times((*status)["report"]);
    }
  }
  ignore_error(shell->child.kill_tree(), "the shell may have ended already");
  ignore_error(shell->child.wait(), "only collected");
  if (!figures)
    fmt::print(stderr, "the test shell of {} did not scan {}\n", bin.string(), tree.string());
  return figures;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values.empty() ? 0 : values[values.size() / 2];
}

struct Series {
  std::vector<Figures> runs;
  double of(double Figures::*figure) const {
    std::vector<double> values;
    for (const Figures& run : runs) values.push_back(run.*figure);
    return median(values);
  }
};

void print_side_by_side(const std::string& label, const Series& before, const Series& after,
                        size_t files) {
  auto line = [&](const char* name, double Figures::*figure, const char* unit) {
    const double b = before.of(figure), a = after.of(figure);
    fmt::print("  {:<24} before {:8.2f} {:<3}  after {:8.2f} {:<3}  after/before {:5.2f}\n", name,
               b, unit, a, unit, b > 0 ? a / b : 0.0);
  };
  fmt::print("{} ({} files; median of {} runs each):\n", label, files, after.runs.size());
  line("wall time", &Figures::wall, "s");
  line("CPU time", &Figures::cpu, "s");
  line("peak resident", &Figures::peak_mib, "MiB");
  line("peak above idle", &Figures::above_mib, "MiB");
  fmt::print("  peak above idle per file: before {:.0f} bytes, after {:.0f} bytes\n",
             before.of(&Figures::above_mib) * 1048576.0 / static_cast<double>(files),
             after.of(&Figures::above_mib) * 1048576.0 / static_cast<double>(files));
  bool same = !after.runs.empty() && !before.runs.empty();
  for (const Figures& run : after.runs) same = same && run.report == before.runs.front().report;
  for (const Figures& run : before.runs) same = same && run.report == before.runs.front().report;
  fmt::print("  reports byte for byte the same, before and after: {}\n", same ? "yes" : "NO");
  fmt::print("  load {}\n", load_average());
}

// 1,000,000 empty files, each folder made whole before it is named, so that an interrupted run
// leaves no half folder behind.
void build_million(const fs::path& tree) {
  fs::create_directories(tree);
  for (int folder = 0; folder < kFolders; ++folder) {
    const fs::path final_name = tree / fmt::format("d{:04}", folder);
    if (fs::exists(final_name)) continue;
    const fs::path making = tree / fmt::format("making-{:04}", folder);
    fs::remove_all(making);
    fs::create_directory(making);
    for (int file = 0; file < kFilesPerFolder; ++file) {
      const std::string name =
          fmt::format("{}/f{:07}", making.string(), folder * kFilesPerFolder + file);
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) ::close(fd);
    }
    fs::rename(making, final_name);
  }
}

size_t count_files(const fs::path& tree) {
  size_t count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(tree))
    count += entry.is_regular_file() ? 1 : 0;
  return count;
}

void compare(const std::string& label, const fs::path& before_bin, const fs::path& after_bin,
             const fs::path& home, const fs::path& tree, const fs::path& base, int runs,
             const fs::path& updater) {
  const size_t files = count_files(tree);
  const fs::path empty = base / "empty";
  fs::create_directories(empty);
  // Once unmeasured, so that both builds find the tree's folders cached and the index built.
  (void)scan_by_command_line(after_bin, home, tree, empty, base);
  Series cli_before, cli_after, job_before, job_after;
  for (int run = 0; run < runs; ++run) {
    cli_before.runs.push_back(scan_by_command_line(before_bin, home, tree, empty, base));
    cli_after.runs.push_back(scan_by_command_line(after_bin, home, tree, empty, base));
  }
  print_side_by_side(label + ", --scan-json", cli_before, cli_after, files);
  for (int run = 0; run < runs; ++run) {
    if (auto figures = scan_by_job(before_bin, home, tree, updater))
      job_before.runs.push_back(*figures);
    if (auto figures = scan_by_job(after_bin, home, tree, updater))
      job_after.runs.push_back(*figures);
  }
  print_side_by_side(label + ", the window's scan job", job_before, job_after, files);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2) {
    fmt::print(stderr,
               "usage: {} BEFORE_BIN [AFTER_BIN]\n  BEFORE_BIN: the bin folder of the build before "
               "the change (brackwen and brackwen-test-shell)\n",
               argv[0]);
    return 2;
  }
  const fs::path before_bin = argv[1];
  const fs::path after_bin =
      argc > 2 ? fs::path(argv[2]) : fs::canonical("/proc/self/exe").parent_path();
  const fs::path base =
      brackwen::env_var_nonempty("BRACKWEN_BENCH_DIR").value_or("/tmp/brackwen-scan-bench");
  const int runs = std::max(
      1, std::atoi(brackwen::env_var_nonempty("BRACKWEN_BENCH_RUNS").value_or("3").c_str()));
  const fs::path work = base / "scan-memory";
  fs::create_directories(work);
  const fs::path updater = work / "idle-freshclam";
  std::ofstream(updater) << "#!/bin/sh\nexit 0\n";
  fs::permissions(updater, fs::perms::owner_all);

  const fs::path million = base / "million";
  build_million(million);
  const fs::path million_home = base / "million-home";
  fs::create_directories(million_home / "db" / "clamav");
  std::ofstream(million_home / "db" / "clamav" / "one.hdb")
      << "44d88612fea8a8f36de82e1278abb02f:68:Bench.One\n";
  fmt::print("load at start {}\n", load_average());
  compare("1,000,000 empty files in 1,000 folders", before_bin, after_bin, million_home, million,
          work, runs, updater);

  const fs::path corpus = base / "corpus";
  const fs::path corpus_db = base / "home" / "db" / "clamav";
  if (!fs::is_directory(corpus) || !fs::is_directory(corpus_db)) {
    fmt::print("the benchmark corpus left out: no {} or {} (run scan_benchmark once first)\n",
               corpus.string(), corpus_db.string());
    return 0;
  }
  // A data folder of its own: the shell writes its report and settings there.
  const fs::path corpus_home = work / "corpus-home";
  link_database(corpus_db, corpus_home / "db" / "clamav");
  compare("the benchmark corpus", before_bin, after_bin, corpus_home, corpus, work, runs, updater);
  return 0;
}
