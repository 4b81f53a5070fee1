#include "quarantine/vault_item.h"

#include <limits>

#include "base/json.h"
#include "base/path_record.h"
#include "base/record_reader.h"
#include "base/utf8.h"

namespace brackwen {
namespace {

constexpr std::size_t kItemFieldCount = 7;

Result<std::vector<Detection>> read_detections(const Json& value) {
  if (!value.is_array()) return fail("invalid type for `detections`, expected a list");
  std::vector<Detection> detections;
  for (const Json& entry : value) {
    auto detection = deserialize_detection(entry);
    if (!detection) return fail(detection.error());
    detections.push_back(std::move(*detection));
  }
  return detections;
}

Result<Item> read_item(const Json& value) {
  if (value.is_array() && value.size() != kItemFieldCount) {
    return fail("invalid length {}, expected an array of {} values", value.size(), kItemFieldCount);
  }
  auto fields = RecordReader::open(
      value, {"id", "original_path", "sha256", "size", "detections", "quarantined_unix", "mode"});
  if (!fields) return fail(fields.error());
  Item item;
  auto id = fields->text("id");
  if (!id) return fail(id.error());
  item.id = std::move(*id);
  auto original_path = read_path(*fields, "original_path");
  if (!original_path) return fail(original_path.error());
  item.original_path = std::move(*original_path);
  auto sha256 = fields->text("sha256");
  if (!sha256) return fail(sha256.error());
  item.sha256 = std::move(*sha256);
  auto size = fields->u64("size");
  if (!size) return fail(size.error());
  item.size = *size;
  auto detections_value = fields->require("detections");
  if (!detections_value) return fail(detections_value.error());
  auto detections = read_detections(**detections_value);
  if (!detections) return fail(detections.error());
  item.detections = std::move(*detections);
  auto quarantined_unix = fields->u64("quarantined_unix");
  if (!quarantined_unix) return fail(quarantined_unix.error());
  item.quarantined_unix = *quarantined_unix;
  auto mode = fields->optional_u64("mode");
  if (!mode) return fail(mode.error());
  if (*mode && **mode > std::numeric_limits<uint32_t>::max()) {
    return fail("invalid value {} for `mode`, expected a 32-bit number", **mode);
  }
  if (*mode) item.mode = static_cast<uint32_t>(**mode);
  return item;
}

}  // namespace

std::string item_to_json_text(const Item& item) {
  Json detections = Json::array();
  for (const Detection& detection : item.detections) {
    detections.push_back(detection_to_value(detection));
  }
  Json value = Json::object();
  value["id"] = item.id;
  value["original_path"] = path_text(item.original_path);
  value["sha256"] = item.sha256;
  value["size"] = item.size;
  value["detections"] = std::move(detections);
  value["quarantined_unix"] = item.quarantined_unix;
  value["mode"] = nullptr;
  put_exact_path(value, "original_path", item.original_path);
  return to_pretty_json(value);
}

Result<Item> parse_item_json(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return fail(value.error());
  auto item = read_item(*value);
  // A missing key is noticed at the end of the record, so that is where the error points.
  if (!item && item.error().message().starts_with("missing field")) {
    const std::size_t end = text.find_last_not_of(" \t\n\r");
    return fail("{} at {}", item.error().message(), text_position(text, end));
  }
  return item;
}

}  // namespace brackwen
