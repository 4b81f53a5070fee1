// Reading the last scan's report back at start-up: a report of many error results (a full scan
// by an ordinary user), read as one JSON tree and as the program reads it, its results taken one
// at a time, with the time and the peak memory each way adds to what the process held before.
// Arguments (optional): the number of results (default 100,000), the folder to work in (default:
// the temporary folder).
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "base/json.h"
#include "base/limits.h"
#include "load_average.h"
#include "peak_memory.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/free_heap.h"
#include "state/scan_report_file.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace brackwen;

ScanReport report_of_errors(std::size_t count) {
  ScanReport report;
  report.version = "0.1.7";
  report.files_skipped = count;
  report.errors = count;
  for (std::size_t i = 0; i < count; ++i) {
    FileResult result;
    result.path = fmt::format(
        "/home/alex/.local/share/Steam/steamapps/compatdata/{:06}/pfx/drive_c/users/steamuser/"
        "AppData/Local/cache-{}.bin",
        i / 100, i);
    result.size = i;
    result.error = "Permission denied (os error 13)";
    report.results.push_back(std::move(result));
  }
  return report;
}

// Runs `read` once, printing its time and the peak memory it added; false when it read nothing.
bool measure(const char* label, const std::function<std::size_t()>& read) {
  // What earlier steps freed goes back to the system first, so that this step cannot reuse it
  // unseen.
  release_free_heap();
  bench::reset_peak_resident();
  const double before = bench::peak_resident_mib();
  const auto start = Clock::now();
  const std::size_t results = read();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  fmt::print("{:<28} {:7.3f} s  peak +{:5.0f} MiB  ({} results)\n", label, seconds,
             bench::peak_resident_mib() - before, results);
  return results > 0;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  const fs::path home = (argc > 2 ? fs::path(argv[2]) : temp_dir()) / "brackwen-report-bench";
  fs::remove_all(home);
  {
    const ScanReport report = report_of_errors(count);
    if (auto written = write_last_scan_report(home, report, /*create_folder=*/true); !written) {
      fmt::print(stderr, "writing: {}\n", written.error().full_text());
      return 1;
    }
  }
  fmt::print("{} results, {:.1f} MB in {} (load {})\n", count,
             fs::file_size(last_scan_path(home)) / 1e6, last_scan_path(home).string(),
             bench::load_average());
  const bool streamed = measure("results one at a time", [&]() -> std::size_t {
    auto report = read_last_scan_report(home);
    return report ? report->results.size() : 0;
  });
  const bool tree = measure("as one JSON tree", [&]() -> std::size_t {
    auto text = read_data_file(last_scan_path(home), kMaxReportFileBytes);
    if (!text) return 0;
    auto document = parse_json(*text);
    if (!document) return 0;
    auto report = deserialize_scan_report(*document);
    return report ? report->results.size() : 0;
  });
  fs::remove_all(home);
  return tree && streamed ? 0 : 1;
}
