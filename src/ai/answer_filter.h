// The filter a model's answer passes before the user sees it.
//
// A model asked about a detection may call the file safe. filter_answer removes every sentence
// piece that does, and when it removed any, tidies the layout and appends a note saying how
// many and that a model cannot clear a detection. Answers about test signatures only pass
// unchanged. A piece ends after ".", "!" or "?" and one space; a sentence is one piece, or runs
// on across a line break when its line ends without an end mark and the next line opens no
// block of its own (a list item, a heading). The patterns are matched against the folded copy
// of each piece (sentence_fold.h), after phrases of cautious advice such as "safe to delete"
// are cut out of it: the claims that a file is safe, and plain sentences that clear it in other
// words; when no piece of a sentence calls the file safe alone but the sentence
// does as a whole, all of its pieces go and count as one. What is kept stays as it was.
//
// The three patterns are compiled once per process, on the first piece tested, and shared
// read-only; each match uses scratch space of its own. Thread-safe; never fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "report/scan_report.h"

namespace brackwen {

// The phrases of cautious advice, cut out of a piece before it is tested.
extern const std::string_view kAdvicePhrasePattern;
// The claims that a file is safe.
extern const std::string_view kSafeClaimPattern;
// Plain sentences that clear the file in other words: safe or harmless with an intensifier or a
// figure, "is not" or "isn't" with a word for malicious, that it can be trusted, that it is fine
// to open or run (or an invitation to), that the detection is wrong, that it will not harm the
// computer; each unless a negation comes before it in its clause. A piece that this or
// kSafeClaimPattern matches is removed.
extern const std::string_view kClearingStatementPattern;

struct FilteredAnswer {
  std::string text;
  uint64_t removed = 0;  // the number of pieces removed
};

// True for a detection name that, lowered in ASCII, contains "eicar", begins with
// "clamav.test.file" or is "brackwen-test-file".
bool is_test_signature_name(std::string_view name);

// Filters `answer`, a model's answer about the detections of `report`.
FilteredAnswer filter_answer(std::string_view answer, const ScanReport& report);

}  // namespace brackwen
