#include "report/detection.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/matchers.h"

namespace brackwen {
namespace {

using ::brackwen::testing::HasError;
using ::brackwen::testing::IsOk;
using ::testing::HasSubstr;

FileResult infected_result() {
  FileResult result;
  result.path = "/home/u/Downloads/a.exe";
  result.size = 68;
  result.sha256 = std::string(64, 'a');
  result.detections = {{EngineKind::kClamavBody, "Win.Test", "daily.ndb"},
                       {EngineKind::kYara, "rule_x", "ns: core"}};
  result.quarantined = "0123";
  return result;
}

TEST(DetectionTest, CleanAndSkippedResultsWriteOnlyTheirKeys) {
  FileResult clean{.path = "/a", .size = 3, .sha256 = std::string(64, '0')};
  EXPECT_EQ(to_compact_json(*file_result_to_value(clean)),
            R"({"path":"/a","size":3,"sha256":")" + std::string(64, '0') + R"(","detections":[]})");
  FileResult skipped{.path = "/big", .size = 1, .error = "skipped: larger than 256 MB"};
  EXPECT_EQ(
      to_compact_json(*file_result_to_value(skipped)),
      R"({"path":"/big","size":1,"sha256":null,"detections":[],"error":"skipped: larger than 256 MB"})");
}

TEST(DetectionTest, RoundTripsThroughPrettyText) {
  for (const FileResult& written : {infected_result(), FileResult{.path = "/x"}}) {
    auto text = to_pretty_json(*file_result_to_value(written));
    auto read = deserialize_file_result(*parse_json(text));
    ASSERT_THAT(read, IsOk());
    EXPECT_EQ(*read, written);
  }
}

TEST(DetectionTest, ReaderRejectsWhatTheWriterNeverWrites) {
  EXPECT_THAT(deserialize_file_result(*parse_json(R"({"path":"/a","size":1})")),
              HasError("missing field `detections`"));
  EXPECT_THAT(
      deserialize_file_result(*parse_json(
          R"({"path":"/a","size":1,"detections":[{"engine":"ClamAV","name":"n","detail":"d"}]})")),
      HasError(HasSubstr("unknown variant `ClamAV`")));
  EXPECT_THAT(deserialize_detection(*parse_json(R"({"engine":"yara","name":"n"})")),
              HasError("missing field `detail`"));
  // Missing sha256 reads as absent; unknown keys are skipped; the array form is accepted.
  auto read =
      deserialize_file_result(*parse_json(R"({"path":"/a","size":1,"detections":[],"x":1})"));
  ASSERT_THAT(read, IsOk());
  EXPECT_FALSE(read->sha256.has_value());
  EXPECT_THAT(deserialize_file_result(*parse_json(R"(["/a", 1, null, [["yara","n","d"]]])")),
              IsOk());
}

TEST(DetectionTest, InvalidUtf8PathCannotBeWritten) {
  FileResult result{.path = std::string("/bad\xff")};
  EXPECT_THAT(file_result_to_value(result), HasError("path contains invalid UTF-8 characters"));
}

TEST(DetectionTest, EngineNamesAreExact) {
  for (auto kind : {EngineKind::kHashList, EngineKind::kClamav, EngineKind::kClamavSection,
                    EngineKind::kClamavBody, EngineKind::kYara, EngineKind::kClamavOfficial}) {
    EXPECT_EQ(engine_kind_from_name(engine_kind_name(kind)), kind);
  }
  EXPECT_THAT(engine_kind_from_name("YARA"), HasError(HasSubstr("expected one of `hash-list`")));
}

}  // namespace
}  // namespace brackwen
