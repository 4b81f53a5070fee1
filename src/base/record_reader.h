// Reading the program's own stored records back from JSON.
//
// A record is a fixed list of fields in declaration order. It is read from a JSON object by
// field name (keys that are not fields are skipped) or from a JSON array holding the values in
// declaration order. A missing required field, a field given twice or a value of the wrong type
// rejects the record; a key that is not a field is skipped however often it is given and
// whatever it holds. Null is a value like any other: it is
// the wrong type for every field except one whose value may be null (the optional reads).
//
// RecordReader borrows the JSON value: it must outlive the reader.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace brackwen {

class RecordReader {
 public:
  // Opens `value` as a record with the fields `fields` (in declaration order; copied). Fails
  // when `value` is neither an object nor an array, is an array with more values than fields,
  // or is an object that gives a field twice ("duplicate field `{}`").
  // A record with a table of its fields opens through it (RecordFields::open, record_fields.h).
  static Result<RecordReader> open(const Json& value, std::span<const std::string_view> fields);
  static Result<RecordReader> open(const Json& value,
                                   std::initializer_list<std::string_view> fields) {
    return open(value, std::span(fields.begin(), fields.size()));
  }

  // The field's value (null included), or nullptr when it is missing.
  const Json* find(std::string_view field) const;

  // The field's value (null included); fails with "missing field `{}`" when it is missing, an
  // error of kind ErrorKind::kMissingField.
  Result<const Json*> require(std::string_view field) const;

  // Reads of a field by `convert`, a `Result<T>(const Json& value, std::string_view field)`:
  // required (fails with "missing field `{}`" when missing), taking `fallback` when missing,
  // or optional (none when missing or null). Any other value is converted, null included
  // except in read_optional; a conversion's failure is passed up as it is.
  template <typename T, typename Convert>
  Result<T> read_required(std::string_view field, Convert convert) const {
    auto value = require(field);
    if (!value) return fail(std::move(value.error()));
    return convert(**value, field);
  }
  template <typename T, typename Convert>
  Result<T> read_or(std::string_view field, T fallback, Convert convert) const {
    const Json* value = find(field);
    if (value == nullptr) return fallback;
    return convert(*value, field);
  }
  template <typename T, typename Convert>
  Result<std::optional<T>> read_optional(std::string_view field, Convert convert) const {
    const Json* value = find(field);
    if (value == nullptr || value->is_null()) return std::optional<T>();
    auto converted = convert(*value, field);
    if (!converted) return fail(std::move(converted.error()));
    return std::optional<T>(std::move(*converted));
  }

  // Typed reads of a required field; each fails on a missing field or a value of another type,
  // null included.
  Result<std::string> text(std::string_view field) const;
  Result<uint64_t> u64(std::string_view field) const;
  Result<int64_t> i64(std::string_view field) const;
  Result<double> real(std::string_view field) const;
  Result<bool> flag(std::string_view field) const;

  // Typed reads of a field that takes `fallback` when missing; null or another type is an error.
  Result<uint64_t> u64_or(std::string_view field, uint64_t fallback) const;
  Result<int64_t> i64_or(std::string_view field, int64_t fallback) const;
  Result<bool> flag_or(std::string_view field, bool fallback) const;

  // Typed reads of an optional field, whose value may be null: none when missing or null, an
  // error for another type.
  Result<std::optional<std::string>> optional_text(std::string_view field) const;
  Result<std::optional<uint64_t>> optional_u64(std::string_view field) const;

 private:
  RecordReader(const Json& value, std::vector<std::string_view> fields)
      : value_(&value), fields_(std::move(fields)) {}

  const Json* value_;
  std::vector<std::string_view> fields_;
};

// Checked conversions of one JSON value, for list elements and nested values.
Result<std::string> json_text(const Json& value, std::string_view what);
Result<uint64_t> json_u64(const Json& value, std::string_view what);
Result<int64_t> json_i64(const Json& value, std::string_view what);
Result<double> json_real(const Json& value, std::string_view what);
Result<bool> json_flag(const Json& value, std::string_view what);

}  // namespace brackwen
