// ScanKind: what a scan covers, as the page and the schedule name it.
//
// The one list of scan kinds. It lives with the schedule, the lowest folder that names them (a
// schedule starts a quick or a full scan): the scan plans above build one plan per kind, and the
// scan job takes a kind from the page or from the schedule. Records keep a kind as its text
// (scan_kind_text), so a stored kind reads the same whatever this enum's order.
//
// Pure functions of their arguments; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace brackwen {

enum class ScanKind : uint8_t {
  kQuick,   // quick_scan_plan()
  kFull,    // full_scan_plan()
  kFolder,  // folder_scan_plan() of the one folder the user chose
};

// "quick", "full" or "folder".
std::string_view scan_kind_text(ScanKind kind);

// The kind a text names, compared exactly; fails with "unknown scan kind {}" for any other.
Result<ScanKind> parse_scan_kind(std::string_view text);

}  // namespace brackwen
