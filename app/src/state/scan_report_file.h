// The JSON forms of ScanReport and the file reports/last-scan.json that keeps the last one.
//
// Both forms write the keys in declaration order; "scheduled_slot" only when the report has a
// slot. A result's path is written in its text form (path_text), which names that one file, so
// the page can hand it back to quarantine_file and ai_explain; when that text is not the path's
// own bytes (a name that is not UTF-8), the result's last key "path_bytes" holds them, so a
// report read back after a restart still names the very file (see path_record.h). A report
// without that key reads its path texts as before. The file form keeps two things more, which a
// move of a result's file into the vault needs after a restart: each result's "device" and
// "inode" (the file the scan read), after its other keys, and a last key "roots", the list of
// the scan's roots ("path", "device", "inode": the folder or file each led to when the walk
// began). Readers that do not know these keys skip them; a file without them reads as before.
// The functions keep no state and are thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json_fwd.h"
#include "report/scan_report.h"

namespace brackwen {

// The value form, an ordered JSON object.
Json scan_report_to_value(const ScanReport& report);

// The file form: the value form with the roots and the results' identities, pretty-printed,
// without a final line feed.
std::string serialize_scan_report(const ScanReport& report);

// Reads an object (unknown keys skipped) or an array of at most 17 values in order. The first
// eleven fields are required; the others default to false, 0, empty and none. Fails on a
// missing required field, a wrong type or a rejected result.
Result<ScanReport> deserialize_scan_report(const Json& value);

// reports/last-scan.json in the data folder.
std::filesystem::path last_scan_path(const std::filesystem::path& data_home);

// The stored report; none when the file is missing, unreadable, larger than kMaxReportFileBytes
// (base/limits.h) or rejected (left untouched). Its results are read one at a time, never held
// as one JSON tree.
std::optional<ScanReport> read_last_scan_report(const std::filesystem::path& data_home);

// Replaces last-scan.json with the report's file form by writing a sibling and renaming it over
// the file, creating the reports folder when `create_folder` is set. Fails with "writing {path}"
// caused by the system's error; the previous file then stays whole, and an empty marker
// (reports/last-scan.unsaved, which needs no room but a name) records that it is older than the
// report it failed to save. A write that succeeds removes the marker.
Status write_last_scan_report(const std::filesystem::path& data_home, const ScanReport& report,
                              bool create_folder);

// Whether the marker of a failed write_last_scan_report() is there: last-scan.json is then older
// than the last report the program had.
bool last_scan_report_unsaved(const std::filesystem::path& data_home);

}  // namespace brackwen
