/*
 * Exercises tables that describe a struct field by field and serve for both writing it to JSON and
 * reading it back. Each entry ties a key to a member and sets what a missing key means, and a
 * codec converts the value. One named table covers the field kinds and a path that must survive
 * byte for byte; a second, unnamed one covers path lists, where a codec may refuse to write.
 * Reading accepts an object by key or an array by position.
 */
#include "base/record_fields.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>

#include "base/path_record.h"
#include "support/matchers.h"

namespace brackwen {
namespace {

using ::brackwen::testing::HasError;
using ::brackwen::testing::IsOk;

enum class Shade { kLight, kDark };
// Looked up by enumerator value, so the order must match Shade.
constexpr std::array<std::string_view, 2> kShadeNames = {"light", "dark"};

struct Sample {
  std::string name;
  uint8_t hour = 0;
  // Starts as false while the table's fallback is true, so a test can tell which of the two was
  // used.
  bool on = false;
  Shade shade = Shade::kLight;
  std::vector<std::string> tags;
  std::optional<int64_t> slot;
  std::optional<std::string> note;
  std::filesystem::path path;

  bool operator==(const Sample&) const = default;
};

// The order of entries is both the order of written keys and the position in an array, so moving
// one changes both forms.
constexpr auto kSampleFields =
    named_record_fields("Sample", required("name", &Sample::name), required("hour", &Sample::hour),
                        defaulted("on", &Sample::on, true),
                        required<NamedEnumCodec<Shade, kShadeNames>>("shade", &Sample::shade),
                        defaulted<ListCodec<JsonCodec<std::string>>>("tags", &Sample::tags),
                        nullable("slot", &Sample::slot), when_set("note", &Sample::note),
                        exact_path("path", &Sample::path));

// The path counts as one field, although writing it can add a second key, path_bytes.
static_assert(kSampleFields.size() == 8 && kSampleFields.position("shade") == 3);

Sample sample() {
  return Sample{.name = "n",
                .hour = 23,
                .on = false,
                .shade = Shade::kDark,
                .tags = {"a", "b"},
                .slot = std::nullopt,
                .note = "x",
                .path = "/tmp/\xff"};
}

// Written keys follow the declaration, a nullable none is null, an unset when_set key is left
// out, and the exact form of a path follows all the declared keys.
TEST(RecordFieldsTest, WritesKeysInDeclarationOrder) {
  // The byte 0xff is not valid UTF-8, so the path is shown with an escape and path_bytes holds the
  // real bytes: 2f 74 6d 70 2f is "/tmp/", followed by ff.
  EXPECT_EQ(to_compact_json(kSampleFields.write(sample())),
            R"({"name":"n","hour":23,"on":false,"shade":"dark","tags":["a","b"],"slot":null,)"
            R"("note":"x","path":"/tmp/\\xff","path_bytes":"2f746d702fff"})");
  Sample plain = sample();
  plain.note.reset();
  plain.path = "/tmp/a";
  // A path that is valid UTF-8 needs no exact form, so path_bytes is absent.
  EXPECT_EQ(to_compact_json(kSampleFields.write(plain)),
            R"({"name":"n","hour":23,"on":false,"shade":"dark","tags":["a","b"],"slot":null,)"
            R"("path":"/tmp/a"})");
}

TEST(RecordFieldsTest, ReadsWhatItWritesFromObjectsAndArrays) {
  EXPECT_EQ(kSampleFields.read(kSampleFields.write(sample())), sample());
  // Position decides the field: 5 is the slot, the null after it leaves the note unset, and "/p"
  // is the path.
  const Json array = *parse_json(R"(["n", 7, true, "light", [], 5, null, "/p"])");
  EXPECT_EQ(kSampleFields.read(array),
            (Sample{.name = "n", .hour = 7, .on = true, .slot = 5, .path = "/p"}));
  // Missing defaulted and nullable fields take their fallback and none.
  EXPECT_EQ(kSampleFields.read(*parse_json(R"({"name":"n","hour":1,"shade":"dark","path":"/p"})")),
            (Sample{.name = "n", .hour = 1, .on = true, .shade = Shade::kDark, .path = "/p"}));
}

TEST(RecordFieldsTest, FailsWithTheFirstFieldError) {
  // Fields are checked in table order and the first failure is reported: the row with hour 256
  // also lacks shade and path, yet the error is about hour. In the last row a single digit is half
  // a byte, so it can't be a path.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"3", "expected struct Sample with 8 elements: invalid type, expected a record"},
      {"[1,2,3,4,5,6,7,8,9]",
       "expected struct Sample with 8 elements: invalid length 9, expected at most 8 values"},
      {R"({"hour":1})", "missing field `name`"},
      {R"({"name":"n","hour":256})", "invalid value 256 for `hour`, expected 0 to 255"},
      {R"({"name":"n","hour":1,"on":null})", "invalid type for `on`, expected a boolean"},
      {R"({"name":"n","hour":1,"shade":"dim"})",
       "unknown variant `dim`, expected `light` or `dark`"},
      {R"({"name":"n","hour":1,"shade":"dark","tags":"a"})",
       "invalid type for `tags`, expected a list"},
      {R"({"name":"n","hour":1,"shade":"dark","tags":[1]})",
       "invalid type for `tags`, expected a string"},
      {R"({"name":"n","hour":1,"shade":"dark","slot":"s"})",
       "invalid type for `slot`, expected an integer"},
      {R"({"name":"n","hour":1,"shade":"dark"})", "missing field `path`"},
      {R"({"name":"n","hour":1,"shade":"dark","path":"/p","path_bytes":"2"})",
       "invalid value for `path_bytes`, expected the hexadecimal digits of a path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(kSampleFields.read(*parse_json(c.text)), HasError(c.error));
  }
}

struct Paths {
  std::vector<std::filesystem::path> shown;
  std::vector<std::filesystem::path> kept;
  bool operator==(const Paths&) const = default;
};

// The two lists differ in how they treat bytes that are not UTF-8: `shown` replaces them, `kept`
// refuses them.
constexpr auto kPathsFields =
    record_fields(defaulted<ListCodec<DisplayPathCodec>>("shown", &Paths::shown),
                  defaulted<ListCodec<Utf8PathCodec, ListNoun::kArray>>("kept", &Paths::kept));

// A table with a codec that refuses a value writes a Result, the first refusal its error; an
// unnamed table passes a failure to open up as it is.
TEST(RecordFieldsTest, PathFormsAndRefusedValues) {
  const Paths paths{.shown = {"/a\xff"}, .kept = {"/b"}};
  // 0xff comes out as the replacement character U+FFFD, whose UTF-8 bytes are ef bf bd. This form
  // can't be turned back into the original path.
  EXPECT_EQ(to_compact_json(*kPathsFields.write(paths)),
            "{\"shown\":[\"/a\xef\xbf\xbd\"],\"kept\":[\"/b\"]}");
  EXPECT_THAT(kPathsFields.write(Paths{.kept = {"/b\xff"}}),
              HasError("path contains invalid UTF-8 characters"));
  EXPECT_THAT(paths_to_value({"/a", "/b\xff"}), HasError("path contains invalid UTF-8 characters"));
  // The noun given to the codec sets the wording: "an array" here, "a list" for the tags above.
  EXPECT_THAT(kPathsFields.read(*parse_json(R"({"kept":{}})")),
              HasError("invalid type for `kept`, expected an array"));
  EXPECT_THAT(kPathsFields.read(*parse_json("true")), HasError("invalid type, expected a record"));
  // Both fields are defaulted, so an empty object is a valid record with two empty lists.
  EXPECT_EQ(kPathsFields.read(*parse_json("{}")), Paths{});
}

}  // namespace
}  // namespace brackwen
