// Finding a file's result in a scan report by the path text the page shows for it.
#pragma once

#include <string_view>

#include "report/scan_report.h"

namespace brackwen {

// The first result of `report` that has at least one detection and whose path, in the text form
// the report shows it in (path_text), is `path`; nullptr when there is none. The pointer lives
// as long as the report is not changed.
FileResult* find_detected_result(ScanReport& report, std::string_view path);

// Takes the vault mark `id` off every result of `report` that carries it (the item was restored
// or deleted, so the vault no longer holds it); answers whether any did.
bool clear_vault_mark(ScanReport& report, std::string_view id);

}  // namespace brackwen
