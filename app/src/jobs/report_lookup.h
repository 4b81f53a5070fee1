// Finding a file's result in a scan report by its path.
#pragma once

#include <filesystem>

#include "scan/scan_report.h"

namespace brackwen {

// Whether two paths name the same file as written: they compare element by element, so repeated
// separators and a trailing separator make no difference while every name compares exactly
// ("\" is an ordinary character).
bool same_report_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The first result of `report` that has at least one detection and whose path is `path`;
// nullptr when there is none. The pointer lives as long as the report is not changed.
FileResult* find_detected_result(ScanReport& report, const std::filesystem::path& path);

}  // namespace brackwen
