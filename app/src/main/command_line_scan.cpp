/*
 * Runs one scan from start to finish and answers with a single JSON line and an exit code. The
 * paths become a plan first, so a refused path ends the run before the engines are loaded. The
 * loaded engines are then checked for content, and only after that are the plan's roots scanned.
 * Each early exit prints one error object and returns 2.
 */
#include "main/command_line_scan.h"

#include <cstdio>
#include <string_view>

#include "base/data_folder.h"
#include "base/json.h"
#include "base/limits.h"
#include "base/version.h"
#include "jobs/signature_loading.h"
#include "scan/folder_scan.h"
#include "scan/scan_engines.h"
#include "scan/scan_plan.h"
#include "state/data_home.h"
#include "state/scan_report_file.h"
#include "update/database_inventory.h"

namespace brackwen {
namespace {

void print_line(const Json& object) {
  const std::string line = to_compact_json(object) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Prints {"ok":false,"brackwen":"0.1.7","error":text} followed by a line feed.
void print_cli_error(std::string_view text) {
  Json object = Json::object();
  object["ok"] = false;
  object["brackwen"] = std::string(kVersion);
  object["error"] = std::string(text);
  print_line(object);
}

}  // namespace

int run_scan_json(const std::vector<std::string>& paths) {
  if (paths.empty()) {
    print_cli_error("give a file or folder to scan");
    return 2;
  }
  const std::filesystem::path home = data_home();
  const Result<ScanPlan> plan = folder_scan_plan(home, paths);
  if (!plan) {
    print_cli_error(plan.error().message());
    return 2;
  }
  auto loaded = load_engines(home, LoadOptions{});
  if (!loaded) {
    print_cli_error(fmt::format("the signatures did not load: {}", loaded.error().full_text()));
    return 2;
  }
  // Loading can succeed and still yield nothing to scan with. A scan would then count no infected
  // file and return 0, as if the files had been checked, so this case ends with 2 instead.
  if (!engines_hold_something(loaded->engines)) {
    print_cli_error("no signatures on this computer yet: open Brackwen once so it can get them");
    return 2;
  }
  // Kept until the process ends, which main does at once, without taking them apart: freeing a
  // large rule set piece by piece costs more than the scan of one file.
  const ScanEngines& engines = (new LoadedEngines(std::move(*loaded)))->engines;
  ScanOptions options;
  options.skip = plan->skip;
  options.max_file_bytes = kMaxScanFileBytes;
  ScanProgress progress;
  const ScanReport report = scan_roots(engines, plan->roots, options, progress);

  Json object = Json::object();
  object["ok"] = true;
  object["brackwen"] = std::string(kVersion);
  object["signatures"] = database_inventory_value(DataFolder(home).databases());
  object["report"] = scan_report_to_value(report);
  print_line(object);
  // The code is a flag, not a count: three infected files give 1. "ok" is true either way, since
  // it tells that the scan ran.
  return report.infected > 0 ? 1 : 0;
}

}  // namespace brackwen
