#include "jobs/report_lookup.h"

namespace brackwen {

bool same_report_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto a_part = a.begin();
  auto b_part = b.begin();
  for (;;) {
    while (a_part != a.end() && a_part->empty()) ++a_part;
    while (b_part != b.end() && b_part->empty()) ++b_part;
    if (a_part == a.end() || b_part == b.end()) return a_part == a.end() && b_part == b.end();
    if (*a_part != *b_part) return false;
    ++a_part;
    ++b_part;
  }
}

FileResult* find_detected_result(ScanReport& report, const std::filesystem::path& path) {
  for (FileResult& result : report.results) {
    if (!result.detections.empty() && same_report_path(result.path, path)) return &result;
  }
  return nullptr;
}

}  // namespace brackwen
