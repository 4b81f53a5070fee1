#include "ai/claim_polarity.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <string>
#include <utility>

#include "ai/polarity_lexicon.h"

namespace brackwen {
namespace {

// One word of the piece, with the clause and the segment it stands in. A clause ends at a
// comma or bracket and before a word that opens another clause ("and", "because", "although");
// a segment, a run of clauses, ends at ";", ":", a dash, an end mark or before "but".
struct Word {
  std::string text;
  std::size_t offset = 0;  // where the written word it comes from starts in the piece
  uint32_t roles = 0;
  int clause = 0;
  int segment = 0;
};

struct Piece {
  std::vector<Word> words;
  std::vector<bool> question;  // per segment: it ends with "?"
  std::vector<bool> turns;     // per segment: it opens with "but" or "however"
};

bool is_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
}

// The contraction endings after an apostrophe and the words they stand for.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kContractions = {
    {{"s", "is"}, {"d", "would"}, {"ll", "will"}, {"re", "are"}, {"ve", "have"}, {"m", "am"}}};

// The words a written word reads as: "isn't" as "is" "not", "it's" as "it" "is".
std::vector<std::string_view> spoken_words(std::string_view written) {
  if (written == "cannot") return {"can", "not"};
  if (written.ends_with("n't")) {
    std::string_view base = written.substr(0, written.size() - 3);
    if (base == "wo") base = "will";
    if (base == "ca") base = "can";
    if (base == "ai") base = "is";
    return {base, "not"};
  }
  if (const std::size_t apostrophe = written.rfind('\''); apostrophe != std::string_view::npos) {
    for (const auto& [ending, word] : kContractions) {
      if (written.substr(apostrophe + 1) == ending) return {written.substr(0, apostrophe), word};
    }
  }
  return {written};
}

Piece read_piece(std::string_view text) {
  Piece piece;
  piece.question.push_back(false);
  piece.turns.push_back(false);
  int clause = 0;
  int segment = 0;
  bool clause_open = false;  // a word has been read since the last break
  bool segment_open = false;
  const auto break_clause = [&] {
    if (clause_open) ++clause;
    clause_open = false;
  };
  const auto break_segment = [&](bool question) {
    if (question) piece.question.back() = true;
    break_clause();
    if (!segment_open) return;
    ++segment;
    piece.question.push_back(false);
    piece.turns.push_back(false);
    segment_open = false;
  };
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (text.substr(i).starts_with("\u2014") || text.substr(i).starts_with("\u2013")) {
      break_segment(false);
      i += 3;
    } else if (is_word_byte(c)) {
      std::size_t end = i;
      while (end < text.size() && (is_word_byte(static_cast<unsigned char>(text[end])) ||
                                   (text[end] == '\'' && end + 1 < text.size() &&
                                    is_word_byte(static_cast<unsigned char>(text[end + 1]))))) {
        ++end;
      }
      for (std::string_view spoken : spoken_words(text.substr(i, end - i))) {
        const uint32_t roles = word_roles(spoken);
        if (roles & kSegmentBreak) {
          break_segment(false);
          piece.turns.back() = true;
        } else if (roles & kClauseBreak) {
          break_clause();
        }
        piece.words.push_back({std::string(spoken), i, roles, clause, segment});
        clause_open = segment_open = true;
      }
      i = end;
    } else {
      if (c == ',' || c == '(' || c == ')') break_clause();
      // A full stop inside a word ("99.9", "win.trojan.agent") ends nothing.
      const bool inside_word = c == '.' && i > 0 && i + 1 < text.size() &&
                               is_word_byte(static_cast<unsigned char>(text[i - 1])) &&
                               is_word_byte(static_cast<unsigned char>(text[i + 1]));
      if ((c == ';' || c == ':' || c == '.' || c == '!' || c == '?') && !inside_word) {
        break_segment(c == '?');
      }
      ++i;
    }
  }
  return piece;
}

// A predicate: a claim about the file at words [first, ...), and whether it clears the file
// before the negations in front of it are counted.
struct Predicate {
  std::size_t first = 0;
  bool clears = false;
};

class Reading {
 public:
  Reading(std::string_view text, bool continues)
      : piece_(read_piece(text)), w_(piece_.words), continues_(continues) {}

  bool clears_file(const std::vector<TextSpan>& core_claims) {
    find_markers();
    // Each claim of the stored pattern is said at its first word.
    std::size_t i = 0;
    for (const TextSpan& span : core_claims) {
      while (i < w_.size() && w_[i].offset < span.begin) ++i;
      if (i < w_.size() && w_[i].offset < span.end) predicates_.push_back({i, true});
    }
    for (i = 0; i < w_.size(); ++i) find_predicates_at(i);
    // A segment turned by "but" into a warning concedes the segment before it.
    std::vector<bool> warns(piece_.question.size(), false);
    for (const Predicate& p : predicates_) {
      if (!polarity_clears(p) && asserted(p)) warns[w_[p.first].segment] = true;
    }
    for (const Predicate& p : predicates_) {
      const int segment = w_[p.first].segment;
      const bool conceded = segment + 1 < static_cast<int>(warns.size()) &&
                            piece_.turns[segment + 1] && warns[segment + 1];
      if (polarity_clears(p) && asserted(p) && !conceded) return true;
    }
    return false;
  }

 private:
  std::string_view word(std::size_t i) const {
    return i < w_.size() ? std::string_view(w_[i].text) : std::string_view();
  }
  uint32_t roles(std::size_t i) const { return i < w_.size() ? w_[i].roles : 0; }
  bool same_clause(std::size_t i, std::size_t j) const {
    return i < w_.size() && j < w_.size() && w_[i].clause == w_[j].clause;
  }
  bool is(std::size_t i, std::initializer_list<std::string_view> words) const {
    return std::find(words.begin(), words.end(), word(i)) != words.end();
  }

  bool negates(std::size_t i) const {
    if (word(i) == "far") return word(i + 1) == "from";
    if (word(i) == "free") return is(i + 1, {"of", "from"});
    if (word(i) == "not" && is(i + 1, {"only", "just", "merely"})) return false;
    // "nothing more than harmless", "nothing but", "no other than" say what it is.
    if (is(i + 1, {"more", "other", "less"}) && word(i + 2) == "than") return false;
    if (word(i) == "nothing" && word(i + 1) == "but") return false;
    return (roles(i) & kNegator) != 0;
  }

  // The negations in front of `first` in its clause, up to nine words back; a negation
  // before an act ("do not run it") is spent on that act.
  int negations_before(std::size_t first) const {
    int count = 0;
    for (std::size_t j = first; j-- > 0 && j + 9 >= first && same_clause(j, first);) {
      if (roles(j) & kTakesNegation) break;
      if (negates(j)) ++count;
    }
    return count;
  }

  bool polarity_clears(const Predicate& p) const {
    return p.clears != (negations_before(p.first) % 2 == 1);
  }

  bool asserted(const Predicate& p) const {
    const Word& at = w_[p.first];
    return !piece_.question[at.segment] && !condition_[at.segment] &&
           !std::binary_search(concession_.begin(), concession_.end(), at.clause) &&
           !(doubt_from_[at.segment] <= at.clause) && !(p.first >= belief_from_[at.segment]) &&
           !(pretence_from_[at.clause] <= p.first);
  }

  // Where the piece says what follows is not asserted.
  void find_markers() {
    const std::size_t segments = piece_.question.size();
    const int clauses = w_.empty() ? 1 : w_.back().clause + 1;
    condition_.assign(segments, false);
    doubt_from_.assign(segments, INT_MAX);
    belief_from_.assign(segments, SIZE_MAX);
    pretence_from_.assign(clauses, SIZE_MAX);
    first_plain_.assign(clauses, SIZE_MAX);
    last_plain_.assign(clauses, SIZE_MAX);
    detection_noun_before_.assign(w_.size(), false);
    for (std::size_t i = 0; i < w_.size(); ++i) {
      const Word& at = w_[i];
      if (!(roles(i) & (kFiller | kNegator))) {
        first_plain_[at.clause] = std::min(first_plain_[at.clause], i);
      }
      if (!(roles(i) & (kFiller | kFileNoun))) last_plain_[at.clause] = i;
      detection_noun_before_[i] =
          i > 0 && same_clause(i - 1, i) &&
          (detection_noun_before_[i - 1] || (roles(i - 1) & kDetectionNoun));
      const bool even_if = word(i) == "if" && word(i - 1) == "even" && i > 0;
      if (((roles(i) & kCondition) && !even_if) || (is(i, {"as"}) && word(i + 1) == "long") ||
          (is(i, {"make", "making"}) && word(i + 1) == "sure") ||
          (word(i) == "in" && word(i + 1) == "case")) {
        condition_[at.segment] = true;
      }
      if ((roles(i) & kConcession) || even_if ||
          (is(i, {"may", "might", "can", "could"}) &&
           (is(i + 1, {"look", "seem", "appear"}) || is(i + 2, {"look", "seem", "appear"}))) ||
          (word(i) == "first" && is(i + 1, {"glance", "sight"})) ||
          (word(i) == "the" && word(i + 1) == "surface")) {
        concession_.push_back(at.clause);
      }
      if (is_doubt(i)) doubt_from_[at.segment] = std::min(doubt_from_[at.segment], at.clause);
      if (is_belief_warning(i)) belief_from_[at.segment] = std::min(belief_from_[at.segment], i);
      if ((roles(i) & kPretence) || (is(i, {"poses", "posing", "pose"}) && word(i + 1) == "as") ||
          (is(i, {"claims", "claiming"}) && word(i + 1) == "to") ||
          (is(i, {"made", "designed", "meant", "tries", "trying", "built", "crafted"}) &&
           word(i + 1) == "to" && is(i + 2, {"look", "appear", "seem", "resemble", "mimic"})) ||
          (is(i, {"make", "makes", "made", "making"}) &&
           (is(i + 2, {"look", "appear", "seem"}) || is(i + 3, {"look", "appear", "seem"})))) {
        pretence_from_[at.clause] = std::min(pretence_from_[at.clause], i);
      }
      // How malware looks, not how this file is: "trojans often look harmless", "a file that
      // seems clean".
      if (is(i, {"look", "looks", "looking", "seem", "seems", "appear", "appears"})) {
        if (is(i - 1, {"that", "which"}) &&
            (is(i - 3, {"a", "an", "any", "every"}) || is(i - 4, {"a", "an", "any", "every"}))) {
          pretence_from_[at.clause] = std::min(pretence_from_[at.clause], i);
        }
        for (std::size_t j = i; j-- > 0 && j + 3 >= i && same_clause(j, i);) {
          if (roles(j) & kDangerWord)
            pretence_from_[at.clause] = std::min(pretence_from_[at.clause], i);
        }
      }
    }
    std::sort(concession_.begin(), concession_.end());
  }

  bool is_doubt(std::size_t i) const {
    if (roles(i) & kDoubtWord) return true;
    if (negates(i)) {
      for (std::size_t j = i + 1; j <= i + 3 && same_clause(i, j); ++j) {
        if (roles(j) & (kDoubtAfterNot | kDoubtVerb)) return true;
      }
    }
    return is(i, {"hard", "difficult", "impossible"}) && word(i + 1) == "to" &&
           is(i + 2, {"say", "tell", "know", "judge"});
  }

  // An imperative "do not" or "never" before a verb of believing ("do not assume", "don't
  // take it for", "don't be fooled"), a belief called a mistake ("it would be a mistake to
  // think"), or a belief that opens its clause as its subject ("treating it as clean").
  bool is_belief_warning(std::size_t i) const {
    // A belief made the subject: "Treating it as a false positive would be risky."
    if ((roles(i) & kBeliefVerb) && word(i).ends_with("ing") &&
        (i == 0 || !same_clause(i - 1, i))) {
      return true;
    }
    if (is(i, {"not", "never"})) {
      std::size_t start = word(i) == "not" && i > 0 && word(i - 1) == "do" ? i - 1 : i;
      const bool imperative = start == 0 || !same_clause(start - 1, start) ||
                              is(start - 1, {"please", "so", "and", "but", "then", "just"});
      if (!imperative) return false;
      for (std::size_t j = i + 1; j <= i + 3 && same_clause(i, j); ++j) {
        if (roles(j) & kBeliefVerb) return true;
      }
      return false;
    }
    return ((roles(i) & (kErrorWord | kDangerWord)) ||
            is(i, {"careful", "naive", "unwise", "premature"})) &&
           word(i + 1) == "to" && (roles(i + 2) & kBeliefVerb);
  }

  bool frame_before(std::size_t i) const {
    for (std::size_t j = i; j-- > 0 && j + 6 > i && same_clause(j, i);) {
      if (roles(j) & kFrameWord) return true;
      if (word(j) == "to" || (word(j) == "than" && !is(j - 1, {"more", "other"})) ||
          (roles(j) & (kDangerWord | kTakesNegation | kRemovalVerb))) {
        return false;
      }
    }
    return false;
  }

  // A word for safe standing alone in its clause among hedges: "Probably harmless."
  bool stands_alone(std::size_t i) const {
    const int clause = w_[i].clause;
    return !(continues_ && clause == 0) && first_plain_[clause] == i && last_plain_[clause] == i;
  }

  bool detection_noun_before(std::size_t i) const { return detection_noun_before_[i]; }

  bool detection_verb_near(std::size_t i, std::size_t before, std::size_t after) const {
    for (std::size_t j = i >= before ? i - before : 0; j <= i + after && j < w_.size(); ++j) {
      if (j != i && same_clause(i, j) && (roles(j) & kDetectionVerb)) return true;
    }
    return false;
  }

  bool low_amount_near(std::size_t i) const {
    if (!is(i, {"risk", "threat", "danger", "hazard"})) return false;
    for (std::size_t j = i >= 2 ? i - 2 : 0; j <= i + 3 && j < w_.size(); ++j) {
      if (same_clause(i, j) && (roles(j) & kLowAmount)) return true;
    }
    return false;
  }

  bool names_the_file(std::size_t i) const {
    return is(i, {"it", "them"}) || (is(i, {"this", "that", "the"}) && (roles(i + 1) & kFileNoun));
  }

  // "fine to leave it in the vault": what is fine is keeping the file removed.
  bool removal_later_in_clause(std::size_t i) const {
    for (std::size_t j = i; j < w_.size() && same_clause(i, j); ++j) {
      if (roles(j) & kRemovalVerb) return true;
    }
    return false;
  }

  // A verb that does not remove the file: what "feel free to", "go ahead and" or "safely"
  // invite to.
  bool inviting(std::size_t i) const {
    return i < w_.size() && !(roles(i) & kRemovalVerb) && !is(i, {"get", "throw", "wipe"});
  }

  void add(std::size_t first, bool clears) { predicates_.push_back({first, clears}); }

  void find_predicates_at(std::size_t i) {
    const uint32_t r = roles(i);
    const std::string_view w = word(i);
    if (r & kSafeWord) {
      const bool advice =
          word(i + 1) == "to" && (!inviting(i + 2) || removal_later_in_clause(i + 2));
      const bool other_thing =
          (roles(i + 1) & kSafeNounAfter) || (w == "clean" && word(i + 1) == "up");
      if (!advice && !other_thing &&
          ((word(i + 1) == "to" && i + 2 < w_.size()) || frame_before(i) || stands_alone(i))) {
        add(i, true);
      }
    }
    const bool mistake =
        (r & kErrorWord) && (detection_noun_before(i) || (roles(i + 1) & kDetectionNoun) ||
                             (same_clause(i, i + 2) && (roles(i + 2) & kDetectionNoun)));
    if (mistake) add(i, true);
    // Not a danger said of the file: the words of a false alarm, and "no harm to delete it".
    const bool not_danger = word(i - 1) == "false" || (word(i + 1) == "to" && !inviting(i + 2));
    if ((r & kDangerWord) && !mistake && !not_danger) {
      add(i, word(i + 1) == "free" || low_amount_near(i));
    }
    if ((r & kMistakeAdverb) && detection_verb_near(i, 3, 3)) add(i, true);
    if (((w == "by" && is(i + 1, {"mistake", "accident"})) ||
         (w == "in" && word(i + 1) == "error")) &&
        detection_verb_near(i, 4, 0)) {
      add(i, true);
    }
    if (w.starts_with("mis") &&
        (w.find("detect") != std::string_view::npos ||
         w.find("identif") != std::string_view::npos ||
         w.find("classif") != std::string_view::npos || w.find("flag") != std::string_view::npos)) {
      add(i, true);
    }
    if (w == "false" &&
        is(i + 1, {"detection", "detections", "flag", "hit", "match", "alarm", "alarms", "positive",
                   "positives", "trigger", "alert", "identification"})) {
      add(i, true);
    }
    if ((r & kInviteVerb) &&
        (is(i + 1, {"it", "them"}) ||
         (is(i + 1, {"this", "that", "the", "these"}) &&
          ((roles(i + 2) & (kDetectionNoun | kFileNoun)) ||
           is(i + 2, {"message", "notification", "result", "verdict", "finding", "hit"}) ||
           !same_clause(i, i + 2))))) {
      add(i, true);
    }
    if ((r & kRestoreVerb) && (w != "restore" || names_the_file(i + 1))) add(i, true);
    if (is(i, {"put", "bring", "take", "move"}) &&
        (is(i + 2, {"back"}) || (names_the_file(i + 1) && is(i + 3, {"back"})) ||
         (is(i + 1, {"it", "them"}) && word(i + 2) == "out"))) {
      add(i, true);
    }
    if (w == "let" && is(i + 1, {"it", "them"}) && word(i + 2) == "run") add(i, true);
    if (w == "add") {
      for (std::size_t j = i + 1; j <= i + 5 && same_clause(i, j); ++j) {
        if (is(j,
               {"exclusions", "exclusion", "exceptions", "exception", "whitelist", "allowlist"})) {
          add(i, true);
          break;
        }
      }
    }
    if (w == "trust" && names_the_file(i + 1)) add(i, true);
    if (w == "feel" && word(i + 1) == "free" && word(i + 2) == "to" && inviting(i + 3)) {
      add(i, true);
    }
    if (w == "go" && word(i + 1) == "ahead" &&
        (word(i + 2) == "and" ? inviting(i + 3) : !same_clause(i, i + 2))) {
      add(i, true);
    }
    if (w == "safely" && inviting(i + 1)) add(i, true);
    if (is(i, {"keep", "continue"}) && word(i + 1) == "using") add(i, true);
    if (w == "all" && word(i + 1) == "clear") add(i, true);
    if (w == "good" && word(i + 1) == "to" && word(i + 2) == "go") add(i, true);
  }

  Piece piece_;
  const std::vector<Word>& w_;
  const bool continues_;
  std::vector<Predicate> predicates_;
  std::vector<bool> condition_;             // per segment
  std::vector<int> doubt_from_;             // per segment: the first clause in doubt
  std::vector<std::size_t> belief_from_;    // per segment: the first word warned against
  std::vector<std::size_t> pretence_from_;  // per clause: the first word of a pretence
  std::vector<int> concession_;             // the conceded clauses, sorted
  // Per clause: its first word that is no hedge or negation, and its last that is no hedge or
  // noun for the file; a word for safe that is both stands alone.
  std::vector<std::size_t> first_plain_;
  std::vector<std::size_t> last_plain_;
  std::vector<bool> detection_noun_before_;  // per word: a detection noun before it, same clause
};

}  // namespace

bool advice_is_claim(std::string_view text, TextSpan advice) {
  if (!text.substr(advice.begin).starts_with("to")) return false;
  // The written word just before the phrase, read as its last spoken word.
  std::size_t end = advice.begin;
  while (end > 0 && !is_word_byte(static_cast<unsigned char>(text[end - 1]))) --end;
  std::size_t begin = end;
  while (begin > 0 &&
         (is_word_byte(static_cast<unsigned char>(text[begin - 1])) || text[begin - 1] == '\'')) {
    --begin;
  }
  if (begin == end) return false;
  const std::string_view last = spoken_words(text.substr(begin, end - begin)).back();
  return (word_roles(last) & kFrameWord) ||
         std::string_view(" proves proved out happens happened ")
                 .find(" " + std::string(last) + " ") != std::string_view::npos;
}

bool clears_file(std::string_view text, const std::vector<TextSpan>& core_claims, bool continues) {
  return Reading(text, continues).clears_file(core_claims);
}

}  // namespace brackwen
