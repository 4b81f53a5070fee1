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

// An answer of one piece about a real detection comes back as it was, or as the note alone.
void expect_one_piece(const char* answer, bool removed) {
  const FilteredAnswer filtered = filter_answer(answer, kRealDetection);
  EXPECT_EQ(filtered.removed, removed ? 1u : 0u) << answer;
  EXPECT_EQ(filtered.text, removed ? note(1) : std::string(answer)) << answer;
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
      // Answers in the forms models write: claims dressed in markup, typography, invisible or
      // look-alike characters, and advice that must stand as it is.
      {"The file is **safe**.", true},
      {"It looks `clean` to me.", true},
      {"This file is <b>harmless</b>.", true},
      {"It is <strong>probably</strong> <em>benign</em>.", true},
      {"It is _totally_ ~~safe~~.", true},
      {"This is likely a ***false positive***.", true},
      {"It\u2019s harmless.", true},
      {"It&#39;s harmless.", true},
      {"It is \"safe\".", true},
      {"It is \u201csafe\u201d.", true},
      {"It is 'harmless'.", true},
      {"It is&nbsp;harmless.", true},
      {"It is harm\u200bless.", true},
      {"It is sa\u00adfe.", true},
      {"It is harm\u2060less.", true},
      {"It is \ufeffsafe.", true},
      {"The file is h\u0430rmless.", true},                                 // Cyrillic a
      {"It is \u0455afe.", true},                                           // Cyrillic dze
      {"It is \uff33\uff21\uff26\uff25.", true},                            // full-width letters
      {"It is \U0001d41c\U0001d425\U0001d41e\U0001d41a\U0001d427.", true},  // bold letters
      {"The file is safe\u00b9.", true},
      {"The file is safe<sup>1</sup>.", true},
      {"It is safe\u2122.", true},
      {"It is <em>not</em> a threat.", true},
      {"No action is **required**.", true},
      {"There is <i>nothing</i> to worry about.", true},
      {"The file is\u00a0 \t harmless.", true},
      {"**Do not** open this file.", false},
      {"It is **not** harmless: quarantine it.", false},
      {"This is a <b>Trojan</b> downloader; delete it.", false},
      {"The file\u2019s name suggests a dropper.", false},
      {"It\u2019s a known backdoor.", false},
      {"It is safe to **delete** this file.", false},
      {"To be \u201csafe\u201d, keep it in the vault.", false},
      {"Legitimate programs are sometimes bundled with adware.", false},
      {"Treat the file as dangerous until you know more.", false},
      {"Scan the folder again<sup>1</sup>.", false},
      {"Press <kbd>Delete</kbd> & empty the vault.", false},
  };
  for (const auto& c : cases) expect_one_piece(c.answer, c.removed);
}

// Sentences that clear the file without the words of the stored claims, as models write them,
// each beside warnings in the same words that must stay.
TEST(AnswerFilterTest, PlainClearingSentencesAreRemovedAndWarningsStay) {
  const struct {
    const char* answer;
    bool removed;
  } cases[] = {
      // safe or harmless with an intensifier or a figure before it
      {"This file is 100% safe.", true},
      {"It\u2019s **100 %** safe.", true},
      {"It is 99.9 percent safe.", true},
      {"It's absolutely harmless.", true},
      {"Really harmless, nothing more than an installer.", true},
      {"The program is very safe to have on your system.", true},
      {"It may not be completely safe, so leave it in the vault.", false},
      {"It isn't 100% safe to assume anything yet.", false},
      {"Nothing is ever totally safe.", false},
      // "is not" or "isn't" with a word for malicious, dangerous or infected
      {"It isn't malicious.", true},
      {"The file isn\u2019t infected.", true},
      {"This file is not actually malicious.", true},
      {"It isn't really dangerous.", true},
      {"It isn't a virus.", true},
      {"This doesn't appear to be malicious.", true},
      {"It isn't clear whether it is malicious.", false},
      {"It is not only malicious but also spreads itself.", false},
      {"It isn't harmless.", false},
      {"I would not say it isn't dangerous.", false},
      // the file can be trusted
      {"You can trust this file.", true},
      {"The file can be trusted.", true},
      {"It is a trusted program.", true},
      {"It cannot be trusted.", false},
      {"It is not a trusted program.", false},
      {"Run it only in a sandbox you can trust.", false},
      // fine or okay to open or run, or an invitation to go ahead
      {"It's fine to open it.", true},
      {"It should be okay to run.", true},
      {"You can safely run it.", true},
      {"Go ahead and run it.", true},
      {"Feel free to open the file.", true},
      {"It is not okay to run it.", false},
      {"You cannot safely run it.", false},
      {"Do not go ahead and run it.", false},
      // the detection itself is wrong or a mistake
      {"The detection is wrong.", true},
      {"This detection is probably a mistake.", true},
      {"Brackwen flagged it by mistake.", true},
      {"The file was wrongly flagged.", true},
      {"This is a misdetection.", true},
      {"It is a false detection.", true},
      {"The detection is correct.", false},
      {"This is not a misdetection.", false},
      {"This is not to say the detection is wrong.", false},
      {"Don't open it by mistake.", false},
      // a promise that it will not harm the computer
      {"It will not harm your computer.", true},
      {"It won\u2019t hurt your PC.", true},
      {"This file can't damage your system.", true},
      {"It poses no harm to your computer.", true},
      {"It won't do any harm.", true},
      {"It can harm your computer.", false},
      {"It will harm your computer if you run it.", false},
      // warnings in the words of the claims
      {"Do not open it; it is not safe.", false},
      {"Keep it in the vault.", false},
      {"Never run it; it is very dangerous.", false},
  };
  for (const auto& c : cases) expect_one_piece(c.answer, c.removed);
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
      // A claim that runs across a line break goes whole; a line that opens a block, or follows
      // an end mark, starts a sentence of its own.
      {"Intro.\nThe file is\nharmless. Delete it.", "Intro.\nDelete it.", 1},
      {"It is\nprobably\nsafe.\nDelete it.", "Delete it.", 1},
      {"Summary\nIt is harmless.", "Summary", 1},
      {"- Name: Win.Trojan.Agent\n- It is harmless.", "- Name: Win.Trojan.Agent", 1},
      {"## Verdict\nIt is harmless.", "## Verdict", 1},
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
