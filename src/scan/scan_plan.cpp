/*
 * Builds the lists of what a scan walks and skips, with the sentences shown beside them. The quick
 * and full plans pass their candidates through add_scan_roots, which drops what is not a folder
 * and merges nested folders. The folder plan instead takes the user's paths unchanged and gets its
 * skip list from data_dir_skip_list. A finished plan can then be turned into JSON by
 * scan_plan_to_value.
 */
#include "scan/scan_plan.h"

#include <algorithm>
#include <system_error>

#include "base/path_record.h"
#include "base/utf8.h"
#include "platform/environment.h"
#include "platform/paths.h"
#include "platform/scan_places.h"

namespace brackwen {
namespace {

constexpr std::string_view kCloudNote =
    "Files kept only in the cloud (iCloud Drive, OneDrive) are not downloaded or scanned.";
constexpr std::string_view kFoldersNote =
    "Folders this account cannot open are counted and listed, not scanned.";

// The error_code overload makes a missing or unreadable path answer no instead of throwing, so
// add_scan_roots simply passes it over.
bool is_folder(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

// Removes every root that lies inside `path`; the others keep their order.
void drop_roots_inside(std::vector<std::filesystem::path>& roots,
                       const std::filesystem::path& path) {
  std::erase_if(roots, [&](const auto& root) { return path_is_inside(root, path); });
}

}  // namespace

ScanPlan quick_scan_plan(const std::filesystem::path& data_home) {
  // A variable set to nothing still counts, so the home folders then lie relative to the
  // current folder; with neither variable set they lie in the current folder ("./Downloads").
  const auto home = home_dir(EmptyVariable::kTaken).value_or(".");
  std::vector<std::filesystem::path> candidates = {home / "Downloads", home / "Desktop",
                                                   home / "Documents", temp_dir()};
  std::ranges::move(startup_folders(home), std::back_inserter(candidates));
  ScanPlan plan{.roots = add_scan_roots(candidates), .skip = {data_home}, .notes = {}};
  plan.notes.emplace_back(kSizeNote);
  if (cloud_only_files_exist()) plan.notes.emplace_back(kCloudNote);
  return plan;
}

ScanPlan full_scan_plan(const std::filesystem::path& data_home, const std::filesystem::path& root) {
  // When `root` is not a folder, add_scan_roots returns an empty list and the plan still comes
  // back, with nothing to walk.
  ScanPlan plan{
      .roots = add_scan_roots({root}), .skip = {data_home}, .notes = {}, .local_disks_only = true};
  plan.notes.emplace_back(kSizeNote);
  if (cloud_only_files_exist()) plan.notes.emplace_back(kCloudNote);
  plan.notes.emplace_back(kFoldersNote);
  plan.notes.push_back(fmt::format(
      "Only the system drive ({}) is scanned; other drives are left out.", display(root)));
  std::ranges::move(system_folders_never_scanned(), std::back_inserter(plan.skip));
  return plan;
}

std::vector<std::filesystem::path> add_scan_roots(
    const std::vector<std::filesystem::path>& candidates) {
  std::vector<std::filesystem::path> roots;
  // No root in `roots` lies inside another after any pass, because each candidate is compared both
  // ways. For /a/b, /c, /a, the last one removes /a/b and is appended, leaving /c, /a.
  for (const auto& candidate : candidates) {
    if (!is_folder(candidate)) continue;
    const bool inside_taken = std::ranges::any_of(
        roots, [&](const auto& root) { return path_is_inside(candidate, root); });
    if (inside_taken) continue;
    drop_roots_inside(roots, candidate);
    roots.push_back(candidate);
  }
  return roots;
}

std::vector<std::filesystem::path> data_dir_skip_list(
    const std::filesystem::path& data_home, const std::vector<std::filesystem::path>& roots) {
  const auto canonical_home = canonical_or_same(data_home);
  for (const auto& root : roots) {
    // Skipping covers everything below the data folder, so a root inside it would yield nothing.
    // One such root empties the list for all roots. Canonical forms are compared so that a root
    // reaching the folder through a link counts too.
    if (path_is_inside(canonical_or_same(root), canonical_home)) return {};
  }
  std::vector<std::filesystem::path> skip = {data_home};
  if (canonical_home != data_home) skip.push_back(canonical_home);
  return skip;
}

Result<ScanPlan> folder_scan_plan(const std::filesystem::path& data_home,
                                  const std::vector<std::string>& paths) {
  // Roots bypass add_scan_roots here, so single files are kept and nested paths are not merged.
  ScanPlan plan;
  for (const std::string& path : paths) {
    std::error_code error;
    (void)std::filesystem::status(path, error);
    if (error) return fail("{} does not exist", path);
    plan.roots.emplace_back(path);
  }
  plan.skip = data_dir_skip_list(data_home, plan.roots);
  plan.notes = {std::string(kSizeNote)};
  return plan;
}

Result<Json> scan_plan_to_value(const ScanPlan& plan) {
  // Both path lists are converted before the object is built, so a failure returns no partial
  // value. `local_disks_only` is not written.
  auto roots = paths_to_value(plan.roots);
  if (!roots) return fail(roots.error());
  auto skip = paths_to_value(plan.skip);
  if (!skip) return fail(skip.error());
  Json value = Json::object();
  value["roots"] = std::move(*roots);
  value["skip"] = std::move(*skip);
  value["notes"] = plan.notes;
  return value;
}

}  // namespace brackwen
