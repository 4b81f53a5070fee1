#include "base/json.h"

#include <gtest/gtest.h>

#include "support/matchers.h"

namespace brackwen {
namespace {

using ::brackwen::testing::HasError;
using ::brackwen::testing::IsOk;
using ::testing::HasSubstr;

TEST(JsonTest, KeepsInsertionOrderInBothForms) {
  Json value = Json::object();
  value["zeta"] = 1;
  value["alpha"] = Json::array({true, nullptr});
  value["empty"] = Json::array();
  EXPECT_EQ(to_compact_json(value), R"({"zeta":1,"alpha":[true,null],"empty":[]})");
  EXPECT_EQ(to_pretty_json(value),
            "{\n  \"zeta\": 1,\n  \"alpha\": [\n    true,\n    null\n  ],\n  \"empty\": []\n}");
}

TEST(JsonTest, ParsesNestedDocumentsInOrder) {
  auto parsed = parse_json(R"( {"b": {"y": 2, "x": [1, {"k": "v"}]}, "a": -3} )");
  ASSERT_THAT(parsed, IsOk());
  EXPECT_EQ(to_compact_json(*parsed), R"({"b":{"y":2,"x":[1,{"k":"v"}]},"a":-3})");
}

TEST(JsonTest, RejectsDuplicateKeysAtAnyDepth) {
  EXPECT_THAT(parse_json(R"({"a": 1, "a": 2})"), HasError("duplicate field `a`"));
  EXPECT_THAT(parse_json(R"([{"x": {"k": 1, "k": 1}}])"), HasError("duplicate field `k`"));
  // The same key in sibling objects is fine.
  EXPECT_THAT(parse_json(R"([{"k": 1}, {"k": 2}])"), IsOk());
}

TEST(JsonTest, RejectsTrailingTextButNotWhiteSpace) {
  EXPECT_THAT(parse_json("{} x"), HasError(HasSubstr("parse error")));
  EXPECT_THAT(parse_json("[1] [2]"), HasError(HasSubstr("parse error")));
  EXPECT_THAT(parse_json("  {}\n\t "), IsOk());
  EXPECT_THAT(parse_json(""), HasError(HasSubstr("parse error")));
}

TEST(JsonTest, WritingInvalidUtf8NeverThrows) {
  const Json value = std::string("bad \xff byte");
  EXPECT_EQ(to_compact_json(value), "\"bad \xEF\xBF\xBD byte\"");
}

}  // namespace
}  // namespace brackwen
