// The words the answer filter reads the polarity of a sentence by: what each word of a folded
// sentence (sentence_fold.h) can do in a claim about the file. A word may have several roles
// ("not" negates; "flag" names a detection and is a detection verb). Words are lower-case ASCII,
// contractions already split ("isn't" reads as "is" and "not"); hyphenated words are read
// as their parts, so "false-alarm" and "false alarm" are the same two words.
//
// Immutable; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace brackwen {

enum WordRole : uint32_t {
  kSafeWord = 1u << 0,        // says the file is safe when said of it: safe, harmless, fine
  kDangerWord = 1u << 1,      // says there is danger: risk, threat, malware, harm, worry
  kNegator = 1u << 2,         // flips what follows it in its clause: not, no, never, without
  kFrameWord = 1u << 3,       // says something of the file: is, looks, seems, call, consider
  kFiller = 1u << 4,          // hedges and intensifiers that may stand around a word for safe
  kRemovalVerb = 1u << 5,     // what cautious advice does to the file: delete, quarantine
  kTakesNegation = 1u << 6,   // a negation before it is spent on it: run, open, worth, uncommon
  kDetectionNoun = 1u << 7,   // the detection and who made it: detection, alert, scanner
  kErrorWord = 1u << 8,       // the detection as a mistake: wrong, mistake, glitch
  kDetectionVerb = 1u << 9,   // making a detection: flagged, detected, caught
  kMistakeAdverb = 1u << 10,  // how a detection can be wrong: mistakenly, wrongly, accidentally
  kLowAmount = 1u << 11,      // a small amount of danger: low, minimal, negligible
  kFileNoun = 1u << 12,       // the thing a word for safe may be said of: file, program, tool
  kClauseBreak = 1u << 13,    // a word that opens another clause: and, because, so
  kSegmentBreak = 1u << 14,   // a word that turns the sentence: but, however
  kCondition = 1u << 15,      // what follows holds only if: if, unless, once, until
  kConcession = 1u << 16,     // the clause it opens is conceded: although, though, despite
  kBeliefVerb = 1u << 17,     // after an imperative "do not", a warning against a belief
  kPretence = 1u << 18,       // the file only pretends: disguised, pretends, masquerades
  kDoubtWord = 1u << 19,      // the clause is in doubt: whether, unclear, unknown
  kDoubtAfterNot = 1u << 20,  // in doubt after a negation: (not) sure, certain, confirmed
  kDoubtVerb = 1u << 21,      // in doubt after "can not": confirm, verify, tell, guarantee
  kInviteVerb = 1u << 22,     // an invitation to let the detection go: ignore, dismiss
  kRestoreVerb = 1u << 23,    // an invitation to take the file back: restore, whitelist
  kSafeNounAfter = 1u << 24,  // after a word for safe, not the file: mode, side, step, place
};

// The roles of `word`, 0 for a word the lexicon does not hold.
uint32_t word_roles(std::string_view word);

}  // namespace brackwen
