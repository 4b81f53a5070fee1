// The filter a model's answer passes before the user sees it.
//
// A model asked about a detection may call the file safe. filter_answer removes every sentence
// piece that does, and when it removed any, tidies the layout and appends a note saying how
// many and that a model cannot clear a detection. Answers about test signatures only pass
// unchanged. A piece ends after ".", "!" or "?" and one space; a sentence is one piece, or runs
// on across a line break when its line ends without an end mark and the next line opens no
// block of its own (a list item, a heading). Each piece is read in its folded copy
// (sentence_fold.h), after phrases of cautious advice such as "safe to delete" are cut out of
// it: a piece goes when what it asserts clears the file (claim_polarity.h), the stored claims
// that a file is safe being the core of that; when no piece of a sentence clears the file
// alone but the sentence does as a whole, all of its pieces go and count as one. What is kept
// stays as it was.
//
// The two patterns are compiled once per process, on the first piece tested, and shared
// read-only; each match uses scratch space of its own. Thread-safe; never fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "report/scan_report.h"

namespace brackwen {

// The phrases of cautious advice, cut out of a piece before it is tested.
extern const std::string_view kAdvicePhrasePattern;
// The claims that a file is safe, as they stand; the polarity of the piece around each match
// decides whether it clears the file ("It is not safe to run it" warns).
extern const std::string_view kSafeClaimPattern;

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
