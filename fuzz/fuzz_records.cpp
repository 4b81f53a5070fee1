// JSON records of the data folder: the input is parsed as JSON and read as each record kind
// (schedule, scheduled run, scan result, container header, vault record, last update), and as
// the history of scheduled runs (reports/scheduled.json of a private data folder, read by
// read_scheduled_runs). A record that reads must write and read back equal. The history reads
// as its runs when the text is a list of runs and as the empty list otherwise; written, it
// keeps the newest kMaxScheduledRuns of them and reads back as those.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "clamav/cvd_header.h"
#include "fuzz_check.h"
#include "fuzz_scratch.h"
#include "quarantine/vault_item.h"
#include "report/detection.h"
#include "schedule/schedule.h"
#include "schedule/scheduled_run.h"
#include "update/last_update.h"

namespace {

// read(value) succeeds → read(write(record)) succeeds and equals the record.
template <typename Read, typename Write>
void check_round_trip(const brackwen::Json& value, Read read, Write write) {
  const auto record = read(value);
  if (!record.has_value()) return;
  const auto again = read(write(*record));
  FUZZ_CHECK(again.has_value() && *again == *record);
}

// The runs of a history text as read_scheduled_runs must give them.
std::vector<brackwen::ScheduledRun> history_of(const brackwen::Result<brackwen::Json>& value) {
  std::vector<brackwen::ScheduledRun> runs;
  if (!value.has_value() || !value->is_array()) return runs;
  for (const brackwen::Json& item : *value) {
    auto run = brackwen::deserialize_scheduled_run(item);
    if (!run.has_value()) return {};
    runs.push_back(std::move(*run));
  }
  return runs;
}

void check_history(const uint8_t* data, std::size_t size,
                   const brackwen::Result<brackwen::Json>& value) {
  using namespace brackwen;
  const std::filesystem::path file = write_scratch_file("reports/scheduled.json", data, size);
  const std::filesystem::path home = file.parent_path().parent_path();
  FUZZ_CHECK(file == scheduled_runs_path(home));
  std::vector<ScheduledRun> runs = read_scheduled_runs(home);
  FUZZ_CHECK(runs == history_of(value));

  // Removed first, so that only this write can have put the file there.
  std::filesystem::remove(file);
  FUZZ_CHECK(write_scheduled_runs(home, runs).has_value());
  if (runs.size() > kMaxScheduledRuns)
    runs.erase(runs.begin(), runs.end() - static_cast<std::ptrdiff_t>(kMaxScheduledRuns));
  FUZZ_CHECK(read_scheduled_runs(home) == runs);
  FUZZ_CHECK(std::filesystem::exists(file));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace brackwen;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto item = parse_item_json(text); item.has_value()) {
    // The record always writes `mode` as null: a mode read is not written back.
    item->mode.reset();
    const auto again = parse_item_json(item_to_json_text(*item));
    FUZZ_CHECK(again.has_value() && *again == *item);
  }

  const auto value = parse_json(text);
  check_history(data, size, value);
  if (!value.has_value()) return 0;
  check_round_trip(*value, deserialize_schedule, schedule_to_value);
  check_round_trip(*value, deserialize_scheduled_run, scheduled_run_to_value);
  check_round_trip(*value, cvd_header_from_value, cvd_header_to_value);
  check_round_trip(*value, deserialize_detection, detection_to_value);
  check_round_trip(*value, deserialize_last_update, last_update_to_value);
  const auto result = deserialize_file_result(*value);
  if (result.has_value()) {
    const auto written = file_result_to_value(*result);
    if (written.has_value()) {
      const auto again = deserialize_file_result(*written);
      FUZZ_CHECK(again.has_value() && *again == *result);
    }
  }
  return 0;
}
