/*
 * Turns stored JSON into typed fields in two layers. The json_* functions each check the stored
 * kind of one value before extracting it, so a mismatch becomes an error naming the field.
 * RecordReader::open checks the record's shape once, find then hides whether it is an object or an
 * array, and the typed reads combine that lookup with one json_* conversion.
 */
#include "base/record_reader.h"

#include <algorithm>
#include <limits>

namespace brackwen {
namespace {

Error wrong_type(std::string_view what, std::string_view expected) {
  return Error(fmt::format("invalid type for `{}`, expected {}", what, expected));
}

}  // namespace

Result<std::string> json_text(const Json& value, std::string_view what) {
  if (!value.is_string()) return fail(wrong_type(what, "a string"));
  return value.get<std::string>();
}

Result<uint64_t> json_u64(const Json& value, std::string_view what) {
  // The test is on the stored kind, not the sign: a Json built from a signed int 5 is refused as
  // well.
  if (!value.is_number_unsigned()) return fail(wrong_type(what, "an unsigned integer"));
  return value.get<uint64_t>();
}

Result<int64_t> json_i64(const Json& value, std::string_view what) {
  // is_number_integer also holds for unsigned values, so they are excluded here and range-checked
  // below; 2^63 would otherwise come out negative.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned() &&
      value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(value.get<uint64_t>());
  }
  return fail(wrong_type(what, "an integer"));
}

Result<double> json_real(const Json& value, std::string_view what) {
  // Integers pass too and are converted, so one beyond 2^53 may be rounded.
  if (!value.is_number()) return fail(wrong_type(what, "a number"));
  return value.get<double>();
}

Result<bool> json_flag(const Json& value, std::string_view what) {
  if (!value.is_boolean()) return fail(wrong_type(what, "a boolean"));
  return value.get<bool>();
}

Result<RecordReader> RecordReader::open(const Json& value,
                                        std::span<const std::string_view> fields) {
  // A shorter array is accepted: with three fields and two values, the third field is simply
  // missing.
  if (value.is_array() && value.size() > fields.size()) {
    return fail("invalid length {}, expected at most {} values", value.size(), fields.size());
  }
  if (!value.is_object() && !value.is_array()) return fail("invalid type, expected a record");
  if (value.is_object()) {
    // parse_json keeps a key given twice; only a field given twice rejects the record.
    const auto& entries = value.get_ref<const Json::object_t&>();
    for (const std::string_view field : fields) {
      const auto given = std::count_if(entries.begin(), entries.end(),
                                       [&](const auto& entry) { return entry.first == field; });
      if (given > 1) return fail("duplicate field `{}`", field);
    }
  }
  // The vector copies the views, not their characters, so the name texts must outlive the reader
  // too.
  return RecordReader(value, std::vector<std::string_view>(fields.begin(), fields.end()));
}

const Json* RecordReader::find(std::string_view field) const {
  const Json* found = nullptr;
  if (value_->is_object()) {
    const auto it = value_->find(field);
    if (it != value_->end()) found = &*it;
  } else {
    // An undeclared name gives fields_.size(), which open keeps at or above the array's length, so
    // the bound below reports it as missing instead of indexing past the end.
    const auto position = std::find(fields_.begin(), fields_.end(), field) - fields_.begin();
    if (static_cast<std::size_t>(position) < value_->size()) found = &(*value_)[position];
  }
  return found;
}

Result<const Json*> RecordReader::require(std::string_view field) const {
  const Json* found = find(field);
  if (found == nullptr) {
    return fail(Error(ErrorKind::kMissingField, fmt::format("missing field `{}`", field)));
  }
  return found;
}

// T appears just in the return type of read_required and cannot be deduced, hence the explicit
// argument here and below.
Result<std::string> RecordReader::text(std::string_view field) const {
  return read_required<std::string>(field, json_text);
}
Result<uint64_t> RecordReader::u64(std::string_view field) const {
  return read_required<uint64_t>(field, json_u64);
}
Result<int64_t> RecordReader::i64(std::string_view field) const {
  return read_required<int64_t>(field, json_i64);
}
Result<double> RecordReader::real(std::string_view field) const {
  return read_required<double>(field, json_real);
}
Result<bool> RecordReader::flag(std::string_view field) const {
  return read_required<bool>(field, json_flag);
}
Result<uint64_t> RecordReader::u64_or(std::string_view field, uint64_t fallback) const {
  return read_or<uint64_t>(field, fallback, json_u64);
}
Result<int64_t> RecordReader::i64_or(std::string_view field, int64_t fallback) const {
  return read_or<int64_t>(field, fallback, json_i64);
}
// The fallback covers absence alone: a stored 0 or "false" fails in json_flag.
Result<bool> RecordReader::flag_or(std::string_view field, bool fallback) const {
  return read_or<bool>(field, fallback, json_flag);
}
Result<std::optional<std::string>> RecordReader::optional_text(std::string_view field) const {
  return read_optional<std::string>(field, json_text);
}
Result<std::optional<uint64_t>> RecordReader::optional_u64(std::string_view field) const {
  return read_optional<uint64_t>(field, json_u64);
}

}  // namespace brackwen
