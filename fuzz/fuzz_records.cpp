// JSON records of the data folder: the input is parsed as JSON and read as each record kind
// (schedule, scheduled run, scan result, container header, vault record). A record that reads
// must write and read back equal.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "clamav/cvd_header.h"
#include "fuzz_check.h"
#include "quarantine/vault_item.h"
#include "scan/detection.h"
#include "schedule/schedule.h"
#include "schedule/scheduled_run.h"

namespace {

// read(value) succeeds → read(write(record)) succeeds and equals the record.
template <typename Read, typename Write>
void check_round_trip(const brackwen::Json& value, Read read, Write write) {
  const auto record = read(value);
  if (!record.has_value()) return;
  const auto again = read(write(*record));
  FUZZ_CHECK(again.has_value() && *again == *record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace brackwen;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto item = parse_item_json(text); item.has_value()) {
    const auto written = item_to_json_text(*item);
    if (written.has_value()) {
      // The record always writes `mode` as null: a mode read is not written back.
      item->mode.reset();
      const auto again = parse_item_json(*written);
      FUZZ_CHECK(again.has_value() && *again == *item);
    }
  }

  const auto value = parse_json(text);
  if (!value.has_value()) return 0;
  check_round_trip(*value, deserialize_schedule, schedule_to_value);
  check_round_trip(*value, deserialize_scheduled_run, scheduled_run_to_value);
  check_round_trip(*value, cvd_header_from_value, cvd_header_to_value);
  check_round_trip(*value, deserialize_detection, detection_to_value);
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
