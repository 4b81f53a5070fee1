// The last scan's report: the input is reports/last-scan.json of a private data folder, read by
// read_last_scan_report. The file reads exactly when its text parses and reads as a report, and
// then gives that report; a file that does not read is left as it was. A report that reads must
// write (write_last_scan_report) and read back equal, and writing it again must give the same text.
// The reader accepts more forms than the writer writes (the array of values, nulls and missing
// optional fields, unknown keys), and the writer replaces invalid UTF-8 in paths, which text read
// from JSON never holds: the check compares the reports read, not the texts.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "fuzz_check.h"
#include "fuzz_scratch.h"
#include "platform/files.h"
#include "state/scan_report_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace brackwen;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path file = write_scratch_file("reports/last-scan.json", data, size);
  const std::filesystem::path home = file.parent_path().parent_path();
  FUZZ_CHECK(file == last_scan_path(home));

  std::optional<ScanReport> expected;
  if (const auto document = parse_json(text)) {
    if (auto read = deserialize_scan_report(*document)) expected = std::move(*read);
  }
  const std::optional<ScanReport> report = read_last_scan_report(home);
  FUZZ_CHECK(report == expected);
  if (!report) {
    const auto left = read_file(file);
    FUZZ_CHECK(left.has_value() && *left == text);
    return 0;
  }

  FUZZ_CHECK(write_last_scan_report(home, *report, false).has_value());
  const auto written = read_file(file);
  FUZZ_CHECK(written.has_value());
  const std::optional<ScanReport> again = read_last_scan_report(home);
  FUZZ_CHECK(again == report);
  FUZZ_CHECK(serialize_scan_report(*again) == *written);
  return 0;
}
