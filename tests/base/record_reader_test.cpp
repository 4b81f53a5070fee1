/*
 * Checks the reader that gives typed access to one JSON record. Opening it with the list of field
 * names settles the shape first: an object or an array that is not too long, with no field given
 * twice. The getters then look up a field by name and report a missing one or a wrong type, so
 * those errors appear at the read and not at opening.
 */
#include "base/record_reader.h"

#include <gtest/gtest.h>

#include "support/matchers.h"

namespace brackwen {
namespace {

using ::brackwen::testing::HasError;
using ::brackwen::testing::HasErrorKind;
using ::brackwen::testing::IsOk;

TEST(RecordReaderTest, ReadsObjectsByNameAndArraysByPosition) {
  for (const char* text : {R"({"extra": [1], "name": "n", "count": 3})", R"(["n", 3])"}) {
    SCOPED_TRACE(text);
    const Json value = *parse_json(text);
    // The order of these names gives the array positions, so "count" is element 1.
    auto reader = RecordReader::open(value, {"name", "count", "note"});
    ASSERT_THAT(reader, IsOk());
    EXPECT_EQ(reader->text("name"), "n");
    EXPECT_EQ(reader->u64("count"), 3u);
    // The note is absent from the object and lies past the end of the array; both count as no
    // value.
    EXPECT_EQ(reader->optional_text("note").value(), std::nullopt);
  }
}

TEST(RecordReaderTest, RejectsMissingFieldsWrongTypesAndLongArrays) {
  const Json value = *parse_json(R"({"name": 5})");
  auto reader = RecordReader::open(value, {"name", "flag"});
  ASSERT_THAT(reader, IsOk());
  EXPECT_THAT(reader->text("name"), HasError("invalid type for `name`, expected a string"));
  EXPECT_THAT(reader->flag("flag"), HasError("missing field `flag`"));
  // The kind lets a caller tell a missing field from one of the wrong type, which stays unnamed.
  EXPECT_THAT(reader->flag("flag"), HasErrorKind(ErrorKind::kMissingField));
  EXPECT_EQ(reader->text("name").error().kind(), ErrorKind::kUnnamed);
  // The failed read as text does not use the field up; its 5 can still be read as a number.
  EXPECT_THAT(reader->u64("name"), IsOk());
  // A longer array is refused, whereas a shorter one opens, as the two values for three names did
  // above.
  EXPECT_THAT(RecordReader::open(*parse_json("[1, 2, 3]"), {"a", "b"}),
              HasError("invalid length 3, expected at most 2 values"));
  EXPECT_THAT(RecordReader::open(*parse_json("\"text\""), {"a"}),
              HasError("invalid type, expected a record"));
}

// A field given twice rejects the record; a key that is no field is skipped however often it is
// given and whatever it holds.
TEST(RecordReaderTest, OnlyAFieldGivenTwiceRejects) {
  const struct {
    const char* text;
    const char* error;  // nullptr: opens, and "name" reads as "n"
  } cases[] = {
      {R"({"name": "n", "extra": 1, "extra": {"deep": [1]}})", nullptr},
      {R"({"extra": 1, "name": "n", "extra": 2, "extra": 3})", nullptr},
      {R"({"name": "n", "name": "n"})", "duplicate field `name`"},
      {R"({"name": "n", "count": 1, "extra": 0, "count": 2})", "duplicate field `count`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Json value = *parse_json(c.text);
    // parse_json keeps repeated keys, so it is open() that has to notice them. Equal values don't
    // excuse a repeat, and the two need not be neighbours.
    auto reader = RecordReader::open(value, {"name", "count"});
    if (c.error != nullptr) {
      EXPECT_THAT(reader, HasError(c.error));
    } else {
      ASSERT_THAT(reader, IsOk());
      EXPECT_EQ(reader->text("name"), "n");
    }
  }
}

// Null stands for "no value" only in a field that may hold it; elsewhere it is the wrong type,
// also in a field that takes a default when it is missing.
TEST(RecordReaderTest, NullIsAValueOnlyForOptionalFields) {
  for (const char* text :
       {R"({"flag": null, "count": null, "note": null})", "[null, null, null]"}) {
    SCOPED_TRACE(text);
    const Json value = *parse_json(text);
    auto reader = *RecordReader::open(value, {"flag", "count", "note"});
    EXPECT_THAT(reader.flag("flag"), HasError("invalid type for `flag`, expected a boolean"));
    // The fallback replaces a missing field, not one that is present with null.
    EXPECT_THAT(reader.flag_or("flag", true),
                HasError("invalid type for `flag`, expected a boolean"));
    EXPECT_THAT(reader.u64_or("count", 7),
                HasError("invalid type for `count`, expected an unsigned integer"));
    EXPECT_EQ(reader.optional_text("note").value(), std::nullopt);
  }
  const Json none = Json::object();
  auto empty = *RecordReader::open(none, {"flag", "count"});
  // With no keys at all opening still succeeds, and each getter returns the fallback it was given.
  EXPECT_EQ(empty.flag_or("flag", true), true);
  EXPECT_EQ(empty.u64_or("count", 7), 7u);
  EXPECT_EQ(empty.i64_or("count", -7), -7);
}

TEST(RecordReaderTest, SignedIntegersAcceptBothSigns) {
  // "high" is 2^63 - 1, the largest signed value; "over" is one more, which fits only an unsigned
  // integer and must not turn negative.
  const Json value =
      *parse_json(R"({"low": -5, "high": 9223372036854775807, "over": 9223372036854775808})");
  auto reader = *RecordReader::open(value, {"low", "high", "over"});
  EXPECT_EQ(reader.i64("low"), -5);
  EXPECT_EQ(reader.i64("high"), INT64_MAX);
  EXPECT_THAT(reader.i64("over"), HasError("invalid type for `over`, expected an integer"));
  // A negative number is refused instead of wrapping to a huge unsigned one.
  EXPECT_THAT(reader.u64("low"), HasError("invalid type for `low`, expected an unsigned integer"));
}

}  // namespace
}  // namespace brackwen
