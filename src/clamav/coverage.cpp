#include "clamav/coverage.h"

#include "base/record_reader.h"

namespace brackwen {
namespace {

Result<std::map<std::string, uint64_t>> count_map_from_value(const Json& value,
                                                             std::string_view what) {
  if (!value.is_object()) return fail("invalid type for `{}`, expected an object", what);
  std::map<std::string, uint64_t> counts;
  for (const auto& [key, count] : value.items()) {
    auto number = json_u64(count, key);
    if (!number) return fail(std::move(number.error()));
    counts[key] = *number;
  }
  return counts;
}

}  // namespace

Json coverage_to_value(const Coverage& coverage) {
  Json containers = Json::array();
  for (const auto& header : coverage.containers) containers.push_back(cvd_header_to_value(header));
  Json by_type = Json::object();
  for (const auto& [kind, counts] : coverage.by_type) {
    by_type[kind] = Json::array({counts.first, counts.second});
  }
  Json ndb_skips = Json::object();
  for (const auto& [reason, count] : coverage.ndb_skips) ndb_skips[reason] = count;
  Json unread = Json::object();
  for (const auto& [kind, count] : coverage.unread) unread[kind] = count;
  Json value = Json::object();
  value["containers"] = std::move(containers);
  value["by_type"] = std::move(by_type);
  value["ndb_skips"] = std::move(ndb_skips);
  value["unread"] = std::move(unread);
  return value;
}

Result<Coverage> coverage_from_value(const Json& value) {
  auto record = RecordReader::open(value, {"containers", "by_type", "ndb_skips", "unread"});
  if (!record) return fail(std::move(record.error()));
  Coverage coverage;
  auto containers = record->require("containers");
  if (!containers) return fail(std::move(containers.error()));
  if (!(*containers)->is_array()) return fail("invalid type for `containers`, expected an array");
  for (const auto& item : **containers) {
    auto header = cvd_header_from_value(item);
    if (!header) return fail(std::move(header.error()));
    coverage.containers.push_back(std::move(*header));
  }
  auto by_type = record->require("by_type");
  if (!by_type) return fail(std::move(by_type.error()));
  if (!(*by_type)->is_object()) return fail("invalid type for `by_type`, expected an object");
  for (const auto& [kind, pair] : (*by_type)->items()) {
    if (!pair.is_array() || pair.size() != 2) {
      return fail("invalid type for `{}`, expected two counts", kind);
    }
    auto first = json_u64(pair[0], kind);
    if (!first) return fail(std::move(first.error()));
    auto second = json_u64(pair[1], kind);
    if (!second) return fail(std::move(second.error()));
    coverage.by_type[kind] = {*first, *second};
  }
  auto skips = record->require("ndb_skips");
  if (!skips) return fail(std::move(skips.error()));
  auto skip_counts = count_map_from_value(**skips, "ndb_skips");
  if (!skip_counts) return fail(std::move(skip_counts.error()));
  coverage.ndb_skips = std::move(*skip_counts);
  auto unread = record->require("unread");
  if (!unread) return fail(std::move(unread.error()));
  auto unread_counts = count_map_from_value(**unread, "unread");
  if (!unread_counts) return fail(std::move(unread_counts.error()));
  coverage.unread = std::move(*unread_counts);
  return coverage;
}

}  // namespace brackwen
