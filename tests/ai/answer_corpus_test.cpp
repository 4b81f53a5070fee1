// The answer filter against the corpus of sentences in data/answer_corpus.tsv, each filtered
// alone as a whole answer about a real detection: every clearing sentence must go, every
// warning and every neutral sentence must stay. The corpus also records what the two stored
// patterns alone do with each sentence, which a plain reading of them here checks, so that
// the table names every sentence on which the filter and those patterns differ. The test prints
// the precision and recall of removal of both, for the whole corpus and for its held-out set.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ai/answer_filter.h"

namespace brackwen {
namespace {

struct CorpusSentence {
  std::string kind;  // "clearing", "warning" or "neutral"
  bool held_out = false;
  bool stored_patterns_remove = false;
  std::string text;
};

std::vector<CorpusSentence> read_corpus() {
  std::vector<CorpusSentence> corpus;
  std::ifstream in(ANSWER_CORPUS);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.starts_with('#')) continue;
    std::vector<std::string> columns;
    for (std::size_t at = 0;;) {
      const std::size_t tab = line.find('\t', at);
      columns.push_back(line.substr(at, tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    if (columns.size() != 4) {
      ADD_FAILURE() << "a corpus line without four columns: " << line;
      continue;
    }
    corpus.push_back({columns[0], columns[1] == "held", columns[2] == "removes", columns[3]});
  }
  return corpus;
}

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
using Code = std::unique_ptr<pcre2_code, CodeDeleter>;

Code compile(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  return Code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                            PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr));
}

// The stored patterns read plainly: a piece of the one-line `sentence` (ending after ".", "!"
// or "?" and a space) is removed when the claim pattern matches it once every advice phrase
// is cut out.
bool stored_patterns_remove(const std::string& sentence) {
  static const Code advice = compile(kAdvicePhrasePattern);
  static const Code claim = compile(kSafeClaimPattern);
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= sentence.size(); ++i) {
    const bool ends = i == sentence.size() ||
                      (i > 0 && sentence[i] == ' ' &&
                       std::string_view(".!?").find(sentence[i - 1]) != std::string_view::npos);
    if (!ends) continue;
    const std::string piece = sentence.substr(begin, i - begin);
    begin = i + 1;
    std::string cut(piece.size() + 1, '\0');
    PCRE2_SIZE cut_size = cut.size();
    const int substituted = pcre2_substitute(
        advice.get(), reinterpret_cast<PCRE2_SPTR>(piece.data()), piece.size(), 0,
        PCRE2_SUBSTITUTE_GLOBAL, nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(""), 0,
        reinterpret_cast<PCRE2_UCHAR*>(cut.data()), &cut_size);
    if (substituted < 0) {
      ADD_FAILURE() << "could not cut the advice phrases out of: " << piece;
      return false;
    }
    std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> data(
        pcre2_match_data_create_from_pattern(claim.get(), nullptr), pcre2_match_data_free);
    if (pcre2_match(claim.get(), reinterpret_cast<PCRE2_SPTR>(cut.data()), cut_size, 0, 0,
                    data.get(), nullptr) >= 0) {
      return true;
    }
  }
  return false;
}

struct Tally {
  int removed_clearing = 0;
  int kept_clearing = 0;
  int removed_other = 0;
  int kept_other = 0;

  void count(bool clearing, bool removed) {
    (clearing ? (removed ? removed_clearing : kept_clearing)
              : (removed ? removed_other : kept_other))++;
  }
  double precision() const {
    const int removed = removed_clearing + removed_other;
    return removed == 0 ? 1.0 : static_cast<double>(removed_clearing) / removed;
  }
  double recall() const {
    const int clearing = removed_clearing + kept_clearing;
    return clearing == 0 ? 1.0 : static_cast<double>(removed_clearing) / clearing;
  }
};

void print_tally(const char* what, const Tally& tally) {
  std::printf(
      "%-26s clearing removed %3d of %3d, others removed %3d of %3d: precision %.3f, "
      "recall %.3f\n",
      what, tally.removed_clearing, tally.removed_clearing + tally.kept_clearing,
      tally.removed_other, tally.removed_other + tally.kept_other, tally.precision(),
      tally.recall());
}

TEST(AnswerCorpusTest, ClearingSentencesGoAndWarningsStay) {
  ScanReport report;
  report.results.push_back(FileResult{
      .path = "/tmp/x", .detections = {{EngineKind::kClamav, "Win.Trojan.Agent-1", ""}}});
  const std::vector<CorpusSentence> corpus = read_corpus();
  ASSERT_GE(corpus.size(), 150u);
  Tally filter[2];  // the whole corpus, the held-out set
  Tally stored[2];
  for (const CorpusSentence& sentence : corpus) {
    ASSERT_TRUE(sentence.kind == "clearing" || sentence.kind == "warning" ||
                sentence.kind == "neutral")
        << sentence.kind;
    const bool clearing = sentence.kind == "clearing";
    const bool removed = filter_answer(sentence.text, report).removed > 0;
    EXPECT_EQ(removed, clearing) << sentence.kind << (sentence.held_out ? " (held out): " : ": ")
                                 << sentence.text;
    EXPECT_EQ(stored_patterns_remove(sentence.text), sentence.stored_patterns_remove)
        << "the stored patterns' column is wrong for: " << sentence.text;
    for (int set = 0; set < (sentence.held_out ? 2 : 1); ++set) {
      filter[set].count(clearing, removed);
      stored[set].count(clearing, sentence.stored_patterns_remove);
    }
  }
  print_tally("filter, corpus", filter[0]);
  print_tally("filter, held out", filter[1]);
  print_tally("stored patterns, corpus", stored[0]);
  print_tally("stored patterns, held out", stored[1]);
}

}  // namespace
}  // namespace brackwen
