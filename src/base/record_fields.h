// A stored record's fields, declared once as a table.
//
// A record the program keeps as JSON (a schedule, a vault item, an index header, ...) is a
// struct. Its table names each field once: the key it is stored under, the member it maps to,
// how its value is converted (its codec) and what a missing or null value means (its presence).
// From that one table the record is read as RecordReader reads it (an object by key, or an
// array of values in declaration order) and written as an object whose keys follow the
// declaration order, so writer, key list and reader can never disagree.
//
//   constexpr auto kRunFields = named_record_fields(
//       "Run", required("started_unix", &Run::started_unix), defaulted("finished", &Run::finished,
//       true), nullable("note", &Run::note));
//   Json value = kRunFields.write(run);
//   Result<Run> read = kRunFields.read(value);
//
// A codec is a type with `using Value = T;`, `static Result<T> read(const Json& value,
// std::string_view key)` (`key` names the field in error texts) and `static Json write(const T&)`
// (or `static Result<Json> write(const T&)` for a value that may be refused, which makes the
// table's write return Result<Json> too). JsonCodec<T> is the codec a member of type T takes
// unless its field names another; this header gives it for texts, the integers, doubles and
// flags, and a library specializes it for a type of its own.
//
// A field is any type with `using Record`, `std::string_view key`, `kWriteMayFail`,
// `Status read(const RecordReader&, Record&) const`, `Status write(const Record&, Json&) const`
// and `void write_after_fields(const Record&, Json&) const` (what the record keeps after its
// declared keys; see exact_path in path_record.h). Field below is the plain kind.
//
// Tables are constexpr values that borrow their key texts (literals, in practice). Immutable:
// usable from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/record_reader.h"

namespace brackwen {

// What a field's missing or null value means.
enum class Presence {
  kRequired,   // a missing field fails with "missing field `{key}`"; null is the wrong type
  kDefaulted,  // a missing field takes the field's fallback; null is the wrong type
  kNullable,   // a std::optional member: none when missing or null; written as null when none
  kWhenSet,    // as kNullable, but the key is written only when the member holds a value
};

// The codec of a member of type T; specialized below and by the libraries for their own types.
template <typename T>
struct JsonCodec;

// A value that is one JSON scalar, read by the checked conversion kConvert (record_reader.h).
template <typename T, Result<T> (*kConvert)(const Json&, std::string_view)>
struct ScalarCodec {
  using Value = T;
  static Result<T> read(const Json& value, std::string_view key) { return kConvert(value, key); }
  static Json write(const T& value) { return value; }
};

template <>
struct JsonCodec<std::string> : ScalarCodec<std::string, json_text> {};
template <>
struct JsonCodec<uint64_t> : ScalarCodec<uint64_t, json_u64> {};
template <>
struct JsonCodec<int64_t> : ScalarCodec<int64_t, json_i64> {};
template <>
struct JsonCodec<double> : ScalarCodec<double, json_real> {};
template <>
struct JsonCodec<bool> : ScalarCodec<bool, json_flag> {};

// An unsigned integer of 0 to 255; a larger one fails with "invalid value {} for `{key}`,
// expected 0 to 255".
template <>
struct JsonCodec<uint8_t> {
  using Value = uint8_t;
  static Result<uint8_t> read(const Json& value, std::string_view key);
  static Json write(uint8_t number) { return number; }
};

// The index of `name` in `names`; otherwise "unknown variant `{name}`, expected `a`", "...
// expected `a` or `b`" or "... expected one of `a`, `b`, `c`", after the number of names.
Result<std::size_t> variant_index(std::span<const std::string_view> names, std::string_view name);

// An enum stored as its name: kNames[i] is the name of the enumerator whose value is i.
template <typename Enum, const auto& kNames>
struct NamedEnumCodec {
  using Value = Enum;
  static Result<Enum> read(const Json& value, std::string_view key) {
    auto name = json_text(value, key);
    if (!name) return fail(std::move(name.error()));
    auto index = variant_index(kNames, *name);
    if (!index) return fail(std::move(index.error()));
    return static_cast<Enum>(*index);
  }
  static Json write(Enum value) { return std::string(kNames[static_cast<std::size_t>(value)]); }
};

// How a list field names its JSON type in "invalid type for `{key}`, expected {noun}".
enum class ListNoun { kList, kArray };

// A list of values, each read and written by ElementCodec; an element's error is passed up as
// it is (its key is the list's).
template <typename ElementCodec, ListNoun kNoun = ListNoun::kList>
struct ListCodec {
  using Value = std::vector<typename ElementCodec::Value>;
  using ElementWrite =
      decltype(ElementCodec::write(std::declval<const typename ElementCodec::Value&>()));
  static constexpr bool kWriteMayFail = !std::is_same_v<ElementWrite, Json>;

  static Result<Value> read(const Json& value, std::string_view key) {
    if (!value.is_array()) {
      return fail("invalid type for `{}`, expected {}", key,
                  kNoun == ListNoun::kList ? "a list" : "an array");
    }
    Value list;
    list.reserve(value.size());
    for (const Json& item : value) {
      auto element = ElementCodec::read(item, key);
      if (!element) return fail(std::move(element.error()));
      list.push_back(std::move(*element));
    }
    return list;
  }

  static auto write(const Value& list) {
    Json array = Json::array();
    for (const auto& element : list) {
      if constexpr (kWriteMayFail) {
        auto written = ElementCodec::write(element);
        if (!written) return Result<Json>(fail(std::move(written.error())));
        array.push_back(std::move(*written));
      } else {
        array.push_back(ElementCodec::write(element));
      }
    }
    if constexpr (kWriteMayFail) {
      return Result<Json>(std::move(array));
    } else {
      return array;
    }
  }
};

// A record stored inside another, read and written by its own table kTable.
template <const auto& kTable>
struct RecordCodec {
  using Value = typename std::remove_cvref_t<decltype(kTable)>::Record;
  static Result<Value> read(const Json& value, std::string_view) { return kTable.read(value); }
  static auto write(const Value& record) { return kTable.write(record); }
};

// A value read and written by a pair of functions, `Result<T> kRead(const Json&)` and
// `Json kWrite(const T&)`: a record whose table is private to another file.
template <auto kRead, auto kWrite>
struct FunctionCodec {
  using Value = typename std::invoke_result_t<decltype(kRead), const Json&>::value_type;
  static Result<Value> read(const Json& value, std::string_view) { return kRead(value); }
  static auto write(const Value& record) { return kWrite(record); }
};

namespace record_fields_internal {

template <typename Codec, typename Value>
using CodecOr = std::conditional_t<std::is_void_v<Codec>, JsonCodec<Value>, Codec>;

template <typename T>
struct OptionalValue;
template <typename T>
struct OptionalValue<std::optional<T>> {
  using Type = T;
};

// Stands for a value-initialized member: the fallback of a defaulted field that is not a number.
struct Empty {};

template <typename T>
using Fallback = std::conditional_t<std::is_arithmetic_v<T>, T, Empty>;

// The codec's written value, or its failure.
template <typename Codec, typename T>
Status put(Json& object, std::string_view key, const T& value) {
  if constexpr (std::is_same_v<decltype(Codec::write(value)), Json>) {
    object[key] = Codec::write(value);
  } else {
    auto written = Codec::write(value);
    if (!written) return fail(std::move(written.error()));
    object[key] = std::move(*written);
  }
  return {};
}

}  // namespace record_fields_internal

// One member stored under one key, converted by Codec, missing or null as kPresence says.
template <typename RecordT, typename Member, typename Codec, Presence kPresence>
struct Field {
  using Record = RecordT;
  static constexpr bool kWriteMayFail =
      !std::is_same_v<decltype(Codec::write(std::declval<const typename Codec::Value&>())), Json>;

  std::string_view key;
  Member Record::*member;
  // The value a missing kDefaulted field takes (a non-number member takes its empty value).
  record_fields_internal::Fallback<Member> fallback{};

  Status read(const RecordReader& reader, Record& record) const {
    using Value = typename Codec::Value;
    if constexpr (kPresence == Presence::kRequired) {
      return assign(record, reader.read_required<Value>(key, Codec::read));
    } else if constexpr (kPresence == Presence::kDefaulted) {
      if constexpr (std::is_arithmetic_v<Member>) {
        return assign(record, reader.read_or<Member>(key, fallback, Codec::read));
      } else {
        return assign(record, reader.read_or<Member>(key, Member{}, Codec::read));
      }
    } else {
      return assign(record, reader.read_optional<Value>(key, Codec::read));
    }
  }

  Status write(const Record& record, Json& object) const {
    const Member& value = record.*member;
    if constexpr (kPresence == Presence::kNullable || kPresence == Presence::kWhenSet) {
      if (!value) {
        if constexpr (kPresence == Presence::kNullable) object[key] = nullptr;
        return {};
      }
      return record_fields_internal::put<Codec>(object, key, *value);
    } else {
      return record_fields_internal::put<Codec>(object, key, value);
    }
  }

  void write_after_fields(const Record&, Json&) const {}

 private:
  template <typename T>
  Status assign(Record& record, Result<T> read) const {
    if (!read) return fail(std::move(read.error()));
    record.*member = std::move(*read);
    return {};
  }
};

// The kinds of field, each deducing the record and the member from `member` and converting with
// JsonCodec of the member's type unless Codec names another.
template <typename Codec = void, typename Record, typename Member>
constexpr auto required(std::string_view key, Member Record::*member) {
  using C = record_fields_internal::CodecOr<Codec, Member>;
  return Field<Record, Member, C, Presence::kRequired>{key, member};
}

// REQUIRES: `fallback` is given only for a number or flag; any other member falls back to empty.
template <typename Codec = void, typename Record, typename Member>
constexpr auto defaulted(std::string_view key, Member Record::*member,
                         record_fields_internal::Fallback<Member> fallback = {}) {
  using C = record_fields_internal::CodecOr<Codec, Member>;
  return Field<Record, Member, C, Presence::kDefaulted>{key, member, fallback};
}

template <typename Codec = void, typename Record, typename Member>
constexpr auto nullable(std::string_view key, Member Record::*member) {
  using C =
      record_fields_internal::CodecOr<Codec,
                                      typename record_fields_internal::OptionalValue<Member>::Type>;
  return Field<Record, Member, C, Presence::kNullable>{key, member};
}

template <typename Codec = void, typename Record, typename Member>
constexpr auto when_set(std::string_view key, Member Record::*member) {
  using C =
      record_fields_internal::CodecOr<Codec,
                                      typename record_fields_internal::OptionalValue<Member>::Type>;
  return Field<Record, Member, C, Presence::kWhenSet>{key, member};
}

// The table of one record's fields, in declaration order.
// REQUIRES: at least one field, all of one record, which is default-constructible.
template <typename... Fields>
class RecordFields {
 public:
  using Record = typename std::tuple_element_t<0, std::tuple<Fields...>>::Record;
  static constexpr bool kWriteMayFail = (Fields::kWriteMayFail || ...);

  constexpr RecordFields(std::string_view struct_name, Fields... fields)
      : struct_name_(struct_name), fields_(fields...), keys_{fields.key...} {}

  static constexpr std::size_t size() { return sizeof...(Fields); }
  constexpr std::span<const std::string_view> keys() const { return keys_; }

  // The place of `key` in the array form.
  // REQUIRES: `key` is one of the table's keys.
  constexpr std::size_t position(std::string_view key) const {
    std::size_t at = 0;
    while (keys_[at] != key) ++at;
    return at;
  }

  // A reader of `value` with this table's keys (RecordReader::open). A named record wraps a
  // failure in "expected struct {name} with {size} elements" ("element" for one).
  Result<RecordReader> open(const Json& value) const {
    auto reader = RecordReader::open(value, keys_);
    if (!reader && !struct_name_.empty()) {
      return fail(reader.error().wrap("expected struct {} with {} element{}", struct_name_, size(),
                                      size() == 1 ? "" : "s"));
    }
    return reader;
  }

  // The record `reader` holds, its fields read in declaration order; fails with the first
  // field's error.
  Result<Record> read(const RecordReader& reader) const {
    Record record{};
    Status status;
    std::apply([&](const auto&... field) { (void)((status = field.read(reader, record)) && ...); },
               fields_);
    if (!status) return fail(std::move(status.error()));
    return record;
  }

  // open() then read().
  Result<Record> read(const Json& value) const {
    auto reader = open(value);
    if (!reader) return fail(std::move(reader.error()));
    return read(*reader);
  }

  // The record as an object: each field's key in declaration order, then what a field keeps
  // after them. Returns Json, or Result<Json> when a codec may refuse a value (failing with the
  // first refusal).
  auto write(const Record& record) const {
    Json object = Json::object();
    Status status;
    std::apply([&](const auto&... field) { (void)((status = field.write(record, object)) && ...); },
               fields_);
    if constexpr (kWriteMayFail) {
      if (!status) return Result<Json>(fail(std::move(status.error())));
    }
    std::apply([&](const auto&... field) { (field.write_after_fields(record, object), ...); },
               fields_);
    if constexpr (kWriteMayFail) {
      return Result<Json>(std::move(object));
    } else {
      return object;
    }
  }

 private:
  std::string_view struct_name_;
  std::tuple<Fields...> fields_;
  std::array<std::string_view, sizeof...(Fields)> keys_;
};

// A table whose open() failure is passed up as it is.
template <typename... Fields>
constexpr RecordFields<Fields...> record_fields(Fields... fields) {
  return RecordFields<Fields...>("", fields...);
}

// A table whose open() failure names the record as a struct `struct_name`.
template <typename... Fields>
constexpr RecordFields<Fields...> named_record_fields(std::string_view struct_name,
                                                      Fields... fields) {
  return RecordFields<Fields...>(struct_name, fields...);
}

}  // namespace brackwen
