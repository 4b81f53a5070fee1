#include "jobs/report_lookup.h"

#include <filesystem>

#include "base/utf8.h"
#include "platform/paths.h"

namespace brackwen {
namespace {

// Whether two paths name the same file as written: they compare element by element, so repeated
// separators, a trailing separator and "." elements other than a leading one make no difference,
// while every name compares exactly ("\" is an ordinary character).
bool same_report_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Containment compares element by element under these very rules; equal paths are the two
  // that each lie inside the other.
  return path_is_inside(a, b) && path_is_inside(b, a);
}

}  // namespace

FileResult* find_detected_result(ScanReport& report, std::string_view path) {
  const std::filesystem::path wanted(path);
  for (FileResult& result : report.results) {
    if (!result.detections.empty() &&
        same_report_path(std::filesystem::path(path_text(result.path)), wanted)) {
      return &result;
    }
  }
  return nullptr;
}

bool clear_vault_mark(ScanReport& report, std::string_view id) {
  bool cleared = false;
  for (FileResult& result : report.results) {
    if (result.quarantined && *result.quarantined == id) {
      result.quarantined.reset();
      cleared = true;
    }
  }
  return cleared;
}

}  // namespace brackwen
