/*
 * Turns the Coverage of one load into JSON and back through a single table of fields that both
 * public functions use, so that writing and reading agree on the keys. Two codecs supply the
 * shapes the table needs: plain counts and pairs of counts, both kept in maps. Reading stops at
 * the first value of the wrong shape and returns that error instead of a partial result.
 */
#include "clamav/coverage.h"

#include "base/record_fields.h"

namespace brackwen {
namespace {

// Counts by name, an object of unsigned integers.
struct CountsCodec {
  using Value = std::map<std::string, uint64_t>;
  static Result<Value> read(const Json& value, std::string_view key) {
    if (!value.is_object()) return fail("invalid type for `{}`, expected an object", key);
    Value counts;
    // An error inside the object names the entry, not the field: a text among the "unread" counts
    // is reported under its own kind. An empty object gives an empty map.
    for (const auto& [name, count] : value.items()) {
      auto number = json_u64(count, name);
      if (!number) return fail(std::move(number.error()));
      counts[name] = *number;
    }
    return counts;
  }
  static Json write(const Value& counts) {
    Json object = Json::object();
    for (const auto& [name, count] : counts) object[name] = count;
    return object;
  }
};

// Pairs of counts by kind, each an array of two unsigned integers.
struct CountPairsCodec {
  using Value = std::map<std::string, std::pair<uint64_t, uint64_t>>;
  static Result<Value> read(const Json& value, std::string_view key) {
    if (!value.is_object()) return fail("invalid type for `{}`, expected an object", key);
    Value pairs;
    for (const auto& [kind, pair] : value.items()) {
      // The size is checked before pair[0] and pair[1] are read: [5] and [5, 1, 0] are both
      // refused, while [5, 1] gives 5 and 1.
      if (!pair.is_array() || pair.size() != 2) {
        return fail("invalid type for `{}`, expected two counts", kind);
      }
      auto first = json_u64(pair[0], kind);
      if (!first) return fail(std::move(first.error()));
      auto second = json_u64(pair[1], kind);
      if (!second) return fail(std::move(second.error()));
      pairs[kind] = {*first, *second};
    }
    return pairs;
  }
  static Json write(const Value& pairs) {
    Json object = Json::object();
    for (const auto& [kind, counts] : pairs) {
      object[kind] = Json::array({counts.first, counts.second});
    }
    return object;
  }
};

using CvdHeaderCodec = FunctionCodec<cvd_header_from_value, cvd_header_to_value>;

constexpr auto kCoverageFields = record_fields(
    required<ListCodec<CvdHeaderCodec, ListNoun::kArray>>("containers", &Coverage::containers),
    required<CountPairsCodec>("by_type", &Coverage::by_type),
    required<CountsCodec>("ndb_skips", &Coverage::ndb_skips),
    required<CountsCodec>("unread", &Coverage::unread));

}  // namespace

Json coverage_to_value(const Coverage& coverage) { return kCoverageFields.write(coverage); }

Result<Coverage> coverage_from_value(const Json& value) { return kCoverageFields.read(value); }

}  // namespace brackwen
