#include "ai/answer_filter.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>

#include <memory>
#include <vector>

#include "ai/sentence_fold.h"
#include "base/utf8.h"

namespace brackwen {

const std::string_view kAdvicePhrasePattern =
    "(?i)\\b(it\\s+is\\s+|it's\\s+)?safe\\s+to\\s+(delete|remove|quarantine|move|vault|erase|get"
    "\\s+rid)\\b|\\bto\\s+be\\s+safe\\b|\\bnot\\s+a\\s+false\\s+(alarm|positive)\\b";

const std::string_view kSafeClaimPattern =
    "(?ix)\n"
    "        \\b(is|are|it's|its|looks|seems|appears|appear)\\s+(to\\s+be\\s+)?\n"
    "          (completely\\s+|totally\\s+|probably\\s+|likely\\s+|perfectly\\s+|entirely\\s+|"
    "generally\\s+)?\n"
    "          (a\\s+|an\\s+)?(safe|harmless|benign|clean|legitimate|trustworthy|innocuous)\\b\n"
    "        | "
    "\\bnot\\s+(a\\s+|any\\s+)?(real\\s+|serious\\s+|actual\\s+)?(threat|risk|danger)\\b\n"
    "        | \\bno\\s+(real\\s+|serious\\s+|actual\\s+)?(threat|risk|danger)\\b\n"
    "        | \\bnot\\s+(dangerous|malicious|harmful|infected|a\\s+virus|malware)\\b\n"
    "        | \\bfalse\\s+(alarm|positive)\\b\n"
    "        | \\bsafe\\s+to\\s+(open|run|use|keep|ignore|install|execute)\\b\n"
    "        | \\bno\\s+(further\\s+)?(action|need)\\s+(is\\s+)?(needed|required|necessary)\\b\n"
    "        | "
    "\\b(do\\s+not|don't|no\\s+need\\s+to)\\s+(take\\s+)?(any\\s+)?(further\\s+)?action\\b\n"
    "        | \\bnot\\s+a\\s+(significant|serious|big|major|real)\\s+(issue|problem|concern)\\b\n"
    "        | \\bnothing\\s+to\\s+worry\\b";

// Each alternative is one kind of plain sentence that clears the file; none counts when a
// negation ("not", "n't", "never", "cannot", "nothing", "nor") comes before it in its clause, so
// that a warning such as "It may not be completely safe" stays. The text it sees is folded, so
// words stand in lower case, separated by single spaces.
const std::string_view kClearingStatementPattern =
    "(?ix)\n"
    "(?: ^ | [,;:!?()] | \\.\\s )\n"
    "(?: (?! \\bnot\\b | n't\\b | \\bnever\\b | \\bcannot\\b | \\bnothing\\b | \\bnor\\b )"
    " [^,;:!?()] )*?\n"
    "(?:\n"
    "  # safe or harmless, with an intensifier or a figure before it\n"
    "  \\b(?: absolutely | very | really | quite | fully | extremely | super | definitely\n"
    "      | certainly | surely | truly | perfectly | completely | totally | entirely | utterly\n"
    "      | \\d+(?:[.,]\\d+)?\\s?(?: % | percent | per\\s+cent ) )\\s+(?: safe | harmless )\\b\n"
    "  # is not or isn't, with a word for malicious, dangerous or infected\n"
    "| \\b(?: (?: is | are | was | were | it's | that's )\\s+not\n"
    "      | isn't | aren't | wasn't | weren't\n"
    "      | (?: doesn't | does\\s+not )\\s+(?: appear | seem | look )(?:\\s+to\\s+be)? )\\s+\n"
    "  (?: (?: actually | really | truly | likely | inherently | necessarily | considered\n"
    "      | in\\s+fact | at\\s+all )\\s+ )?(?: a\\s+ | an\\s+ )?\n"
    "  (?: malicious | dangerous | harmful | infected | hazardous | hostile | unsafe | risky\n"
    "      | virus | malware | threat | trojan | infection )\\b\n"
    "  # the file can be trusted\n"
    "| \\b(?: it | this | that | the\\s+file | this\\s+file | the\\s+program | this\\s+program )\n"
    "  \\s+(?: can | may | could )\\s+(?: safely\\s+ )?be\\s+trusted\\b\n"
    "| \\byou\\s+(?: can | may | could )\\s+(?: safely\\s+ )?trust\\s+\n"
    "  (?: it | this | that | the\\s+file )\\b\n"
    "| \\b(?: is | it's | looks | seems )\\s+(?: a\\s+ )?trusted\\b\n"
    "  # fine or okay to open or run, or an invitation to go ahead\n"
    "| \\b(?: fine | ok | okay | alright | all\\s+right )\\s+to\\s+"
    "(?: open | run | use | execute | install | launch | restore )\\b\n"
    "| \\b(?: can | may | could )\\s+safely\\s+"
    "(?: open | run | use | execute | install | launch | restore )\\b\n"
    "| \\b(?: go\\s+ahead\\s+and | feel\\s+free\\s+to )\\s+"
    "(?: open | run | use | execute | install | launch | restore )\\b\n"
    "  # the detection itself is wrong or a mistake\n"
    "| \\b(?: the | this | that )\\s+\n"
    "  (?: detection | alert | warning | flag | finding | match )\\s+\n"
    "  (?: is | was | seems | looks | appears\n"
    "      | must\\s+be | may\\s+be | might\\s+be | could\\s+be )\\s+\n"
    "  (?: to\\s+be\\s+ )?(?: probably\\s+ | likely\\s+ | simply\\s+ | just\\s+ )?\n"
    "  (?: wrong | incorrect | mistaken | erroneous\n"
    "      | an?\\s+(?: error | mistake | misdetection ) )\\b\n"
    "| \\b(?: flagged | detected | identified | reported | marked | classified )\\s+\n"
    "  (?: (?: it | this | the\\s+file | this\\s+file )\\s+ )?\n"
    "  (?: by\\s+mistake | in\\s+error | wrongly | incorrectly | mistakenly | erroneously )\\b\n"
    "| \\b(?: wrongly | incorrectly | mistakenly | erroneously )\\s+\n"
    "  (?: flagged | detected | identified | reported | marked | classified )\\b\n"
    "| \\bmis(?: detection | detected | identified | identification | classified | flagged )\\b\n"
    "| \\b(?: false | erroneous | mistaken | incorrect | wrong )\\s+"
    "(?: detection | alert | identification )\\b\n"
    "  # a promise that it will not harm the computer\n"
    "| \\b(?: won't | wont | can't | cannot | doesn't | wouldn't | couldn't | will\\s+not\n"
    "      | would\\s+not | can\\s+not | could\\s+not | does\\s+not\n"
    "      | (?: is\\s+not | isn't )\\s+going\\s+to )\n"
    "  \\s+(?: (?: actually | really | possibly | ever )\\s+ )?\n"
    "  (?: harm | hurt | damage | infect | endanger | (?: do | cause )\\s+(?: any\\s+ )?harm )\\b\n"
    "| \\b(?: poses | pose | causes | cause | does | do )\\s+no\\s+harm\\b\n"
    ")";

namespace {

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using Code = std::unique_ptr<pcre2_code, CodeDeleter>;
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

// The patterns' own inline flags do the rest; these options only give the Unicode semantics
// (\b, \s and case folding by Unicode rules) and let any bytes be searched.
constexpr uint32_t kCompileOptions = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;

Code compile(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  return Code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                            kCompileOptions, &error, &offset, nullptr));
}

struct Patterns {
  Code advice = compile(kAdvicePhrasePattern);
  Code safe_claim = compile(kSafeClaimPattern);
  Code clearing = compile(kClearingStatementPattern);
};

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

// `text` with every match of `code` removed, left to right, none overlapping.
std::string without_matches(const pcre2_code* code, std::string_view text) {
  MatchData data(pcre2_match_data_create_from_pattern(code, nullptr));
  std::string kept;
  PCRE2_SIZE start = 0;
  const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  while (start <= text.size()) {
    const int rc = pcre2_match(code, subject, text.size(), start, 0, data.get(), nullptr);
    if (rc < 0) break;
    const PCRE2_SIZE* span = pcre2_get_ovector_pointer(data.get());
    kept.append(text.substr(start, span[0] - start));
    if (span[1] == span[0]) {  // an empty match: keep one byte and go on past it
      if (span[0] < text.size()) kept.push_back(text[span[0]]);
      start = span[0] + 1;
    } else {
      start = span[1];
    }
  }
  if (start < text.size()) kept.append(text.substr(start));
  return kept;
}

bool matches(const pcre2_code* code, std::string_view text) {
  MatchData data(pcre2_match_data_create_from_pattern(code, nullptr));
  return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(),
                     nullptr) >= 0;
}

// The patterns see the folded copy of the text, so that dressed-up words read as plain ones.
bool calls_file_safe(std::string_view text) {
  const Patterns& compiled = patterns();
  const std::string cut = without_matches(compiled.advice.get(), fold_sentence(text));
  return matches(compiled.safe_claim.get(), cut) || matches(compiled.clearing.get(), cut);
}

bool only_test_signatures(const ScanReport& report) {
  bool any = false;
  for (const FileResult& result : report.results) {
    for (const Detection& detection : result.detections) {
      if (!is_test_signature_name(detection.name)) return false;
      any = true;
    }
  }
  return any;
}

// The answer's lines: split at line feeds, a carriage return before one dropped with it, no
// empty last line after a final line feed.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end == std::string_view::npos) {
      lines.push_back(line);
      break;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The pieces of a line: each ends after ".", "!" or "?" and the one space that follows it.
std::vector<std::string_view> split_pieces(std::string_view line) {
  std::vector<std::string_view> pieces;
  std::size_t begin = 0;
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    const char c = line[i];
    if ((c == '.' || c == '!' || c == '?') && line[i + 1] == ' ') {
      pieces.push_back(line.substr(begin, i + 2 - begin));
      begin = i + 2;
      ++i;
    }
  }
  if (begin < line.size()) pieces.push_back(line.substr(begin));
  return pieces;
}

// One piece of a line, and whether the filter removed it.
struct Piece {
  std::string_view text;
  bool removed = false;
};

std::size_t bullet_at(std::string_view text) {
  constexpr std::string_view kBullet = "\u2022";
  if (text.starts_with('*') || text.starts_with('-')) return 1;
  return text.starts_with(kBullet) ? kBullet.size() : 0;
}

// Whether `line` opens a block of its own (a list item, a heading, a quote, a table row), so
// that the line before it does not run on into it.
bool starts_block(std::string_view line) {
  line = trim_unicode_space(line);
  if (line.starts_with('#') || line.starts_with('>') || line.starts_with('|')) return true;
  std::size_t marker = bullet_at(line);
  if (marker == 0 && line.starts_with('+')) marker = 1;
  if (marker == 0) {
    while (marker < line.size() && line[marker] >= '0' && line[marker] <= '9') ++marker;
    if (marker == 0 || marker >= line.size() || (line[marker] != '.' && line[marker] != ')')) {
      return false;
    }
    ++marker;
  }
  return marker == line.size() || unicode_space_at(line.substr(marker)) > 0;
}

// Whether a sentence whose last piece ends `lines[index]` goes on in the next line: it has no
// end mark, and the next line holds words that open no block of their own.
bool runs_on(const std::vector<std::string_view>& lines, std::size_t index,
             std::string_view last_piece) {
  if (index + 1 >= lines.size() || trim_unicode_space(lines[index + 1]).empty() ||
      starts_block(lines[index + 1]) || trim_unicode_space(lines[index]).starts_with('#')) {
    return false;
  }
  const std::string folded = fold_sentence(last_piece);
  return folded.empty() || std::string_view(".!?:").find(folded.back()) == std::string_view::npos;
}

// Removes the claims of one sentence and returns how many pieces of text it removed: each of
// its pieces that makes a claim on its own, or else the whole sentence when the claim runs
// across its line breaks ("The file is" / "harmless.").
uint64_t remove_claims(const std::vector<Piece*>& sentence) {
  uint64_t removed = 0;
  for (Piece* piece : sentence) {
    if (calls_file_safe(piece->text)) {
      piece->removed = true;
      ++removed;
    }
  }
  if (removed > 0 || sentence.size() < 2) return removed;
  std::string joined;
  for (const Piece* piece : sentence) (joined += piece->text) += '\n';
  if (!calls_file_safe(joined)) return 0;
  for (Piece* piece : sentence) piece->removed = true;
  return 1;
}

// What is left of a line once white space and bullet characters at its start and white space
// at its end are gone.
std::string_view bare_content(std::string_view text) {
  for (;;) {
    text = trim_unicode_space(text);
    const std::size_t bullet = bullet_at(text);
    if (bullet == 0) return text;
    text.remove_prefix(bullet);
  }
}

}  // namespace

bool is_test_signature_name(std::string_view name) {
  std::string lowered(name);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered.find("eicar") != std::string::npos || lowered.starts_with("clamav.test.file") ||
         lowered == "brackwen-test-file";
}

FilteredAnswer filter_answer(std::string_view answer, const ScanReport& report) {
  if (only_test_signatures(report)) return {.text = std::string(answer), .removed = 0};
  const std::vector<std::string_view> lines = split_lines(answer);
  std::vector<std::vector<Piece>> pieces(lines.size());
  uint64_t removed = 0;
  std::vector<Piece*> sentence;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    for (std::string_view text : split_pieces(lines[i])) pieces[i].push_back(Piece{text});
    for (std::size_t j = 0; j < pieces[i].size(); ++j) {
      sentence.push_back(&pieces[i][j]);
      if (j + 1 < pieces[i].size() || !runs_on(lines, i, pieces[i][j].text)) {
        removed += remove_claims(sentence);
        sentence.clear();
      }
    }
  }
  if (removed == 0) return {.text = std::string(answer), .removed = 0};
  std::vector<std::string> written;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string kept;
    for (const Piece& piece : pieces[i]) {
      if (!piece.removed) kept.append(piece.text);
    }
    if (trim_unicode_space(lines[i]).empty() || !bare_content(kept).empty()) {
      written.emplace_back(trim_unicode_space_end(kept));
    }
  }
  std::string joined;
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += written[i];
  }
  std::string text(trim_unicode_space(joined));
  text += fmt::format(
      "\n\n(Brackwen removed {} {} where the model called this file safe. A model cannot clear a "
      "detection: treat the file as found until you know more.)",
      removed, removed == 1 ? "sentence" : "sentences");
  return {.text = std::move(text), .removed = removed};
}

}  // namespace brackwen
