// Whether a piece of a model's answer clears the file, decided by the polarity of what it says.
//
// The claims of the stored safe-claim pattern are the core; beside them, the words of the
// polarity lexicon (polarity_lexicon.h) find the other forms of a clearing claim: a word for
// safe said of the file ("I'd call it clean", "in all probability it is benign", "fine to
// run"), a word for danger that is negated ("no virus in it", "it can't hurt your PC",
// "virus-free", "low risk"), the detection called a mistake ("flagged by accident"), and an
// invitation to ignore, dismiss or restore ("feel free to dismiss the alert", "put it back").
// Each such predicate has a polarity, which each negation before it in its clause flips ("not
// safe" warns, "not malicious" clears). A predicate counts only when the piece asserts it:
// never inside a question, a condition ("if", "unless", "once"), a concession ("although",
// "even if", "it may look"), a doubt ("whether", "can't be sure", "unclear"), a warning
// against believing it ("do not assume", "don't take it for") or a pretence ("disguised as");
// and a clause turned by "but" into a warning ("it looks clean, but it is a trojan") concedes
// what came before. A piece clears the file when any predicate it asserts clears it; a piece
// without such a predicate, a warning or advice, never does.
//
// Thread-safe; never fails.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace brackwen {

// Bytes [begin, end) of a text.
struct TextSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Whether `text`, a piece folded by fold_sentence with the phrases of cautious advice cut out,
// clears the file. `core_claims`: the matches of the stored safe-claim pattern in `text`.
// `continues`: `text` goes on a sentence begun before it (on an earlier line), so its first
// clause is not read as a clause of its own ("The file is" / "harmless." is one claim, which
// "harmless." alone does not make).
bool clears_file(std::string_view text, const std::vector<TextSpan>& core_claims, bool continues);

// Whether the phrase of cautious advice at `advice` in `text` (folded) is part of a claim
// rather than advice: "to be safe" said of the file ("it appears to be safe", "it turns out to
// be safe"), which the cut would otherwise leave as "it appears".
bool advice_is_claim(std::string_view text, TextSpan advice);

}  // namespace brackwen
