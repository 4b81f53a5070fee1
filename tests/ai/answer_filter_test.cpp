#include "ai/answer_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackwen {
namespace {

ScanReport report_with(std::vector<std::string> names) {
  ScanReport report;
  FileResult result{.path = "/tmp/x"};
  for (auto& name : names)
    result.detections.push_back(Detection{.engine = EngineKind::kYara, .name = name});
  report.results.push_back(result);
  return report;
}

const ScanReport kRealDetection = report_with({"Win.Trojan.Agent-1"});

std::string note(int removed) {
  return "\n\n(Brackwen removed " + std::to_string(removed) +
         (removed == 1 ? " sentence" : " sentences") +
         " where the model called this file safe. A model cannot clear a detection: treat the "
         "file as found until you know more.)";
}

TEST(AnswerFilterTest, PatternsAreTheStoredTexts) {
  EXPECT_EQ(kAdvicePhrasePattern.size(), 152u);
  EXPECT_EQ(kSafeClaimPattern.size(), 896u);
}

TEST(AnswerFilterTest, EachPieceIsKeptOrRemoved) {
  const struct {
    const char* answer;
    bool removed;
  } cases[] = {
      {"It is probably a false positive.", true},
      {"This is not a false positive.", false},
      {"It is safe to delete this file.", false},
      {"To be safe, quarantine it.", false},
      {"The file is safe to open.", true},
      {"Safe to ignore.", true},
      {"It's safe.", true},
      {"It\u2019s safe.", false},  // only the plain apostrophe counts
      {"You don't need to take any action.", false},
      {"Don't take any action.", true},
      {"No action is needed.", true},
      {"There is nothing to worry about.", true},
      {"It is a serious threat.", false},
      {"It is\u00a0harmless.", true},  // a no-break space is white space
      {"It is\u0085harmless.", true},  // so is NEL
      {"It is \u017fafe.", true},      // long s folds to s
      {"It is HARMLESS.", true},
      {"Isharmless.", false},  // no word boundary, no white space
  };
  for (const auto& c : cases) {
    const FilteredAnswer filtered = filter_answer(c.answer, kRealDetection);
    EXPECT_EQ(filtered.removed, c.removed ? 1u : 0u) << c.answer;
    EXPECT_EQ(filtered.text, c.removed ? note(1) : std::string(c.answer)) << c.answer;
  }
}

TEST(AnswerFilterTest, LinesAreRebuiltFromTheirKeptPieces) {
  const struct {
    const char* answer;
    const char* text;
    int removed;
  } cases[] = {
      {"It looks harmless. Quarantine it anyway.", "Quarantine it anyway.", 1},
      {"It is harmless. It is benign. Quarantine it.", "Quarantine it.", 2},
      {"Intro.\n- It is harmless.\nEnd.", "Intro.\nEnd.", 1},
      {"- Looks safe. Quarantine it anyway.", "Quarantine it anyway.", 1},
      {"1. It is safe.", "1.", 1},
      {"It is harmless.Delete it.", "", 1},
      {"It is harmless.  Delete it.", "Delete it.", 1},
      {"Keep.\nIt is harmless.  Delete it.", "Keep.\n Delete it.", 1},
      {"A.\n\nB is harmless.\n\nC.", "A.\n\n\nC.", 1},
      {"A. \r\nIt is clean.\r\n---\r\nB.  \n", "A.\nB.", 1},
      {"\u2022 * It is clean.\nx", "x", 1},
  };
  for (const auto& c : cases) {
    const FilteredAnswer filtered = filter_answer(c.answer, kRealDetection);
    EXPECT_EQ(filtered.removed, static_cast<uint64_t>(c.removed)) << c.answer;
    EXPECT_EQ(filtered.text, std::string(c.text) + note(c.removed)) << c.answer;
  }
}

TEST(AnswerFilterTest, NothingRemovedLeavesTheAnswerByteForByte) {
  for (const char* answer : {"Quarantine it.  \r\n---\r\nThen scan again. \r\n", "", "\n\n"}) {
    const FilteredAnswer filtered = filter_answer(answer, kRealDetection);
    EXPECT_EQ(filtered.text, answer);
    EXPECT_EQ(filtered.removed, 0u);
  }
}

TEST(AnswerFilterTest, AnswersAboutTestSignaturesOnlyPassUnchanged) {
  const char* answer = "It is a harmless test file.";
  EXPECT_EQ(filter_answer(answer, report_with({"Eicar-Test-Signature", "CLAMAV.TEST.FILE-1",
                                               "Brackwen-Test-File", "Win.Test.EICAR_HDB-1"}))
                .text,
            answer);
  for (const auto& names : std::vector<std::vector<std::string>>{
           {"Eicar-Test-Signature", "Win.Trojan.Agent-1"}, {"Brackwen-Test-File-2"}, {}}) {
    EXPECT_EQ(filter_answer(answer, report_with(names)).removed, 1u) << names.size();
  }
  EXPECT_TRUE(is_test_signature_name("xEICARx"));
  EXPECT_FALSE(is_test_signature_name("x.clamav.test.file"));
}

}  // namespace
}  // namespace brackwen
