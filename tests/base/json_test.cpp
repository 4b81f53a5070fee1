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

// A key given twice is kept twice, in order, at any depth: look-ups find the first, and whether
// that rejects anything is the record reader's business.
TEST(JsonTest, KeepsEveryOccurrenceOfAKeyGivenTwice) {
  auto parsed = parse_json(R"({"a": 1, "b": [{"k": 1, "k": 2}], "a": 3})");
  ASSERT_THAT(parsed, IsOk());
  EXPECT_EQ(to_compact_json(*parsed), R"({"a":1,"b":[{"k":1,"k":2}],"a":3})");
  EXPECT_EQ((*parsed)["a"], 1);
  EXPECT_EQ((*parsed)["b"][0]["k"], 1);
}

// Only space, tab, line feed and carriage return are white space around the value; a NUL byte,
// another control character or a byte order mark is not, wherever it stands.
TEST(JsonTest, RejectsTrailingTextButNotWhiteSpace) {
  const struct {
    std::string text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1] [2]", "trailing characters at line 1 column 5"},
      {"{\"a\": \"}\\\"\"}\n  7", "trailing characters at line 2 column 3"},
      {"12 3", "trailing characters at line 1 column 4"},
      {std::string("{}\0", 3), "trailing characters at line 1 column 3"},
      {std::string("{\"a\": 1}\n\0 x", 12), "trailing characters at line 2 column 1"},
      {std::string("[1]  \0", 6), "trailing characters at line 1 column 6"},
      {"{}\f", "trailing characters at line 1 column 3"},
      {"{}\v", "trailing characters at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "a byte order mark at line 1 column 1, expected a JSON value"},
      {"  {}\n\t \r\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    if (c.error == nullptr) {
      EXPECT_THAT(parse_json(c.text), IsOk());
    } else {
      EXPECT_THAT(parse_json(c.text), HasError(c.error));
      const StreamedList list{.key = "results", .take = [](Json) -> Status { return {}; }};
      EXPECT_THAT(parse_json_streaming(c.text, list), HasError(c.error));
    }
  }
  // A NUL, a form feed or a mark before or inside the value is the reader's own parse error.
  for (const std::string& text : {std::string("\0{}", 3), std::string("{\"a\": \"\0\"}", 10),
                                  std::string("\f{}"), std::string(" \xEF\xBB\xBF{}")}) {
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_THAT(parse_json(text), HasError(HasSubstr("parse error")));
  }
  EXPECT_THAT(parse_json("{\"a\": }"),
              HasError(::testing::StartsWith("parse error at line 1, column 7")));
  EXPECT_THAT(parse_json(""), HasError(HasSubstr("parse error")));
}

TEST(JsonTest, WideIntegersAreRoundedOrKeptAsDigits) {
  const std::string text = R"([340282366920938463463374607431768211455, 1.5])";
  const Json rounded = *parse_json(text);
  EXPECT_TRUE(rounded[0].is_number_float());
  const Json kept = *parse_json(text, WideIntegers::kAsDigits);
  ASSERT_TRUE(kept[0].is_binary());
  const auto& digits = kept[0].get_binary();
  EXPECT_EQ(std::string(digits.begin(), digits.end()), "340282366920938463463374607431768211455");
  EXPECT_TRUE(kept[1].is_number_float());  // a fraction stays a number
}

// The streamed list's elements are handed over in order and left out of the document; the rest
// of the document, nested lists inside the elements included, is parsed as parse_json does.
TEST(JsonTest, StreamingHandsOverTheNamedListOneElementAtATime) {
  const struct {
    const char* text;
    const char* document;
    const char* taken;
  } cases[] = {
      {R"({"a": [9], "results": [1, {"x": [2, 3]}, [4]], "b": [5]})",
       R"({"a":[9],"results":[],"b":[5]})", R"([1,{"x":[2,3]},[4]])"},
      {R"([[9], [1, 2], [3]])", R"([[9],[],[3]])", R"([1,2])"},  // position 1 of an array
      {R"({"results": {"k": [1]}})", R"({"results":{"k":[1]}})", R"([])"},  // no list there
      {R"({"x": {"results": [1]}})", R"({"x":{"results":[1]}})", R"([])"},  // not at the top
      {R"({"results": [], "results2": [1]})", R"({"results":[],"results2":[1]})", R"([])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Json taken = Json::array();
    const StreamedList list{.key = "results", .position = 1, .take = [&](Json element) -> Status {
                              taken.push_back(std::move(element));
                              return {};
                            }};
    auto parsed = parse_json_streaming(c.text, list);
    ASSERT_THAT(parsed, IsOk());
    EXPECT_EQ(to_compact_json(*parsed), c.document);
    EXPECT_EQ(to_compact_json(taken), c.taken);
  }
}

TEST(JsonTest, StreamingFailsAsParsingDoesOrWithTheTakersError) {
  int taken = 0;
  const StreamedList list{.key = "results", .take = [&](Json element) -> Status {
                            ++taken;
                            if (element == "bad") return fail("a bad element");
                            return {};
                          }};
  EXPECT_THAT(parse_json_streaming(R"({"results": [1, "bad", 2]})", list),
              HasError("a bad element"));
  EXPECT_EQ(taken, 2) << "nothing is taken after the failure";
  EXPECT_THAT(parse_json_streaming(R"({"results": [1]} x)", list),
              HasError("trailing characters at line 1 column 18"));
  EXPECT_THAT(parse_json_streaming(R"({"results": [1,)", list), HasError(HasSubstr("parse error")));
}

TEST(JsonTest, WritingInvalidUtf8NeverThrows) {
  const Json value = std::string("bad \xff byte");
  EXPECT_EQ(to_compact_json(value), "\"bad \xEF\xBF\xBD byte\"");
}

}  // namespace
}  // namespace brackwen
