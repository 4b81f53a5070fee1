#include "ai/answer_filter.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>

#include <memory>
#include <vector>

#include "ai/claim_polarity.h"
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

// Compiled to machine code where the library can (the filter's time budget is per answer);
// where it cannot, matching falls back to the interpreter with the same results.
Code compile(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  Code code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          kCompileOptions, &error, &offset, nullptr));
  if (code) (void)pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);
  return code;
}

struct Patterns {
  Code advice = compile(kAdvicePhrasePattern);
  Code safe_claim = compile(kSafeClaimPattern);
};

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

// Where `code` matches in `text`, left to right, none overlapping.
std::vector<TextSpan> all_matches(const pcre2_code* code, std::string_view text) {
  MatchData data(pcre2_match_data_create_from_pattern(code, nullptr));
  std::vector<TextSpan> found;
  const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  for (PCRE2_SIZE start = 0; start <= text.size();) {
    if (pcre2_match(code, subject, text.size(), start, 0, data.get(), nullptr) < 0) break;
    const PCRE2_SIZE* span = pcre2_get_ovector_pointer(data.get());
    found.push_back({span[0], span[1]});
    start = span[1] > span[0] ? span[1] : span[0] + 1;
  }
  return found;
}

// `text` without the phrases of cautious advice in it, matched left to right, none overlapping,
// except one that is part of a claim about the file ("it appears to be safe").
std::string without_advice(std::string_view text) {
  std::string kept;
  std::size_t at = 0;
  for (const TextSpan& span : all_matches(patterns().advice.get(), text)) {
    if (advice_is_claim(text, span)) continue;
    kept.append(text.substr(at, span.begin - at));
    at = span.end;
  }
  kept.append(text.substr(at));
  return kept;
}

// The patterns see the folded copy of the text, so that dressed-up words read as plain ones;
// the stored claims found in it are the core of what clears the file (claim_polarity.h).
// `continues`: the text goes on a sentence that began on an earlier line.
bool calls_file_safe(std::string_view text, bool continues) {
  const std::string cut = without_advice(fold_sentence(text));
  return clears_file(cut, all_matches(patterns().safe_claim.get(), cut), continues);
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
  for (std::size_t i = 0; i < sentence.size(); ++i) {
    if (calls_file_safe(sentence[i]->text, i > 0)) {
      sentence[i]->removed = true;
      ++removed;
    }
  }
  if (removed > 0 || sentence.size() < 2) return removed;
  std::string joined;
  for (const Piece* piece : sentence) (joined += piece->text) += '\n';
  if (!calls_file_safe(joined, false)) return 0;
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
