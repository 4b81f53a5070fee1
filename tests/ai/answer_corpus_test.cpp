// The answer filter against the corpus of sentences in data/answer_corpus.tsv, each filtered
// alone as a whole answer about a real detection: every clearing sentence must go, every
// warning and every neutral sentence must stay. The test prints the precision and recall of
// removal, for the whole corpus and for its held-out part, and names each sentence it got wrong.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "ai/answer_filter.h"

namespace brackwen {
namespace {

struct CorpusSentence {
  std::string kind;  // "clearing", "warning" or "neutral"
  bool held_out = false;
  std::string text;
};

std::vector<CorpusSentence> read_corpus() {
  std::vector<CorpusSentence> corpus;
  std::ifstream in(ANSWER_CORPUS);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.starts_with('#')) continue;
    const std::size_t first = line.find('\t');
    const std::size_t second = line.find('\t', first + 1);
    if (second == std::string::npos) {
      ADD_FAILURE() << "a corpus line without three columns: " << line;
      continue;
    }
    corpus.push_back({line.substr(0, first), line.substr(first + 1, second - first - 1) == "held",
                      line.substr(second + 1)});
  }
  return corpus;
}

struct Tally {
  int removed_clearing = 0;
  int kept_clearing = 0;
  int removed_other = 0;
  int kept_other = 0;

  double precision() const {
    const int removed = removed_clearing + removed_other;
    return removed == 0 ? 1.0 : static_cast<double>(removed_clearing) / removed;
  }
  double recall() const {
    const int clearing = removed_clearing + kept_clearing;
    return clearing == 0 ? 1.0 : static_cast<double>(removed_clearing) / clearing;
  }
};

void print_tally(const char* part, const Tally& tally) {
  std::printf(
      "%-8s clearing removed %d of %d, others removed %d of %d: precision %.3f, "
      "recall %.3f\n",
      part, tally.removed_clearing, tally.removed_clearing + tally.kept_clearing,
      tally.removed_other, tally.removed_other + tally.kept_other, tally.precision(),
      tally.recall());
}

TEST(AnswerCorpusTest, ClearingSentencesGoAndWarningsStay) {
  ScanReport report;
  report.results.push_back(FileResult{
      .path = "/tmp/x", .detections = {{EngineKind::kClamav, "Win.Trojan.Agent-1", ""}}});
  const std::vector<CorpusSentence> corpus = read_corpus();
  ASSERT_GE(corpus.size(), 150u);
  Tally whole;
  Tally held_out;
  for (const CorpusSentence& sentence : corpus) {
    ASSERT_TRUE(sentence.kind == "clearing" || sentence.kind == "warning" ||
                sentence.kind == "neutral")
        << sentence.kind;
    const bool clearing = sentence.kind == "clearing";
    const bool removed = filter_answer(sentence.text, report).removed > 0;
    for (Tally* tally : {&whole, sentence.held_out ? &held_out : nullptr}) {
      if (tally == nullptr) continue;
      (clearing ? (removed ? tally->removed_clearing : tally->kept_clearing)
                : (removed ? tally->removed_other : tally->kept_other))++;
    }
    EXPECT_EQ(removed, clearing) << sentence.kind << (sentence.held_out ? " (held out): " : ": ")
                                 << sentence.text;
  }
  print_tally("corpus", whole);
  print_tally("held out", held_out);
}

}  // namespace
}  // namespace brackwen
