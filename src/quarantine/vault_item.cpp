#include "quarantine/vault_item.h"

#include <limits>

#include "base/json.h"
#include "base/path_record.h"
#include "base/record_fields.h"
#include "report/detection_codec.h"

namespace brackwen {
namespace {

// The permission bits of the file as a 32-bit number; null when the move did not record them.
struct ModeCodec {
  using Value = uint32_t;
  static Result<uint32_t> read(const Json& value, std::string_view key) {
    auto mode = json_u64(value, key);
    if (!mode) return fail(std::move(mode.error()));
    if (*mode > std::numeric_limits<uint32_t>::max()) {
      return fail("invalid value {} for `{}`, expected a 32-bit number", *mode, key);
    }
    return static_cast<uint32_t>(*mode);
  }
  static Json write(uint32_t mode) { return mode; }
};

constexpr auto kItemFields =
    record_fields(required("id", &Item::id), exact_path("original_path", &Item::original_path),
                  required("sha256", &Item::sha256), required("size", &Item::size),
                  required<ListCodec<DetectionCodec>>("detections", &Item::detections),
                  required("quarantined_unix", &Item::quarantined_unix),
                  nullable<ModeCodec>("mode", &Item::mode));

Result<Item> read_item(const Json& value) {
  if (value.is_array() && value.size() != kItemFields.size()) {
    return fail("invalid length {}, expected an array of {} values", value.size(),
                kItemFields.size());
  }
  return kItemFields.read(value);
}

}  // namespace

std::string item_to_json_text(const Item& item) { return to_pretty_json(kItemFields.write(item)); }

Result<Item> parse_item_json(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return fail(value.error());
  auto item = read_item(*value);
  // A missing key is noticed at the end of the record, so that is where the error points.
  if (!item && item.error().kind() == ErrorKind::kMissingField) {
    const std::size_t end = text.find_last_not_of(" \t\n\r");
    return fail("{} at {}", item.error().message(), text_position(text, end));
  }
  return item;
}

}  // namespace brackwen
