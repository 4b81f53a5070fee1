/*
 * Reduces a sentence to plain words in a fixed chain of passes, each handing a new string to the
 * next. fold_sentence runs the two markup passes on UTF-8 bytes, moves to UTF-16 for the passes
 * that need Unicode properties, and returns to UTF-8 in plain_characters. Later passes rely on
 * earlier ones: the quote pass, for one, knows only ASCII quotes, which plain_characters has put
 * in place of the typographic ones. The confusable-character checker is kept between calls.
 */
#include "ai/sentence_fold.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace brackwen {
namespace {

// Formatting tags that may stand inside a word ("harm<b>less</b>"); every other tag separates.
constexpr std::array<std::string_view, 22> kInlineTags = {
    "b", "strong", "i",     "em",  "u",  "s",   "del",  "ins", "mark", "code", "span",
    "a", "font",   "small", "big", "tt", "kbd", "samp", "var", "q",    "abbr", "cite"};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A span that starts at a mark character, and what stands in its place.
struct Replacement {
  std::size_t length = 0;
  std::string text;
};

// `text` with each span that `read_span` recognises at a `mark` replaced; a mark that opens no
// span stays as it is.
template <typename ReadSpan>
std::string replace_spans(std::string_view text, char mark, const ReadSpan& read_span) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t found; (found = text.find(mark, at)) != std::string_view::npos;) {
    out.append(text.substr(at, found - at));
    const std::optional<Replacement> replacement = read_span(text.substr(found));
    out.append(replacement ? replacement->text : std::string(1, mark));
    // Scanning resumes behind the span and does not look at the replacement again, so "&amp;lt;"
    // becomes "&lt;" and is not decoded a second time. A mark left as it is advances by 1, which
    // keeps the loop moving.
    at = found + (replacement ? replacement->length : 1);
  }
  out.append(text.substr(at));
  return out;
}

// Step 1: "<" and an optional "/" followed by a letter open a tag, which ends at the next ">".
std::optional<Replacement> read_tag(std::string_view span) {
  std::size_t name = 1;
  if (name < span.size() && span[name] == '/') ++name;
  const std::size_t close = span.find('>', name);
  // A bare "<" as in "a < b" is text. The index is tested before the letter is read, as name may
  // equal span.size() here.
  if (name >= span.size() || !is_ascii_letter(span[name]) || close == std::string_view::npos) {
    return std::nullopt;
  }
  std::string tag;
  // The name ends at the first character that is no letter or digit, so attributes and a closing
  // slash are ignored: "<SPAN class=x>" gives "span" and "<br/>" gives "br".
  for (std::size_t i = name; i < close && (is_ascii_letter(span[i]) || is_ascii_digit(span[i]));
       ++i) {
    tag.push_back(ascii_lower(span[i]));
  }
  const bool inline_tag =
      std::find(kInlineTags.begin(), kInlineTags.end(), tag) != kInlineTags.end();
  return Replacement{close + 1, inline_tag ? "" : " "};
}

constexpr std::array<std::pair<std::string_view, char32_t>, 18> kNamedReferences = {
    {{"nbsp", 0x00A0},
     {"amp", '&'},
     {"quot", '"'},
     {"apos", '\''},
     {"lt", '<'},
     {"gt", '>'},
     {"lsquo", 0x2018},
     {"rsquo", 0x2019},
     {"ldquo", 0x201C},
     {"rdquo", 0x201D},
     {"shy", 0x00AD},
     {"zwj", 0x200D},
     {"zwnj", 0x200C},
     {"lrm", 0x200E},
     {"rlm", 0x200F},
     {"ensp", 0x2002},
     {"emsp", 0x2003},
     {"thinsp", 0x2009}}};

// The character a reference between "&" and ";" stands for, or none.
std::optional<char32_t> reference_value(std::string_view name) {
  if (name.starts_with('#')) {
    name.remove_prefix(1);
    int base = 10;
    if (name.starts_with('x') || name.starts_with('X')) {
      name.remove_prefix(1);
      base = 16;
    }
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), value, base);
    // The end test rejects trailing characters, as in "#12a". Surrogates and values past 0x10FFFF
    // are no characters; "#x41" passes with 0x41, "A".
    if (error != std::errc() || end != name.data() + name.size() || name.empty() ||
        value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      return std::nullopt;
    }
    return value;
  }
  for (const auto& [known, value] : kNamedReferences) {
    if (name == known) return value;
  }
  return std::nullopt;
}

void append_utf8(std::string& out, char32_t c) {
  icu::UnicodeString(static_cast<UChar32>(c)).toUTF8String(out);
}

// Step 2: "&", a name or "#" and a number, and ";". References are short: a far ";" belongs to
// something else.
std::optional<Replacement> read_reference(std::string_view span) {
  const std::size_t semicolon = span.find(';');
  // The "&" sits at index 0, so the name may have at most 9 characters: "&#x1F600;" has its ";" at
  // 8 and passes.
  if (semicolon == std::string_view::npos || semicolon > 10) return std::nullopt;
  const std::optional<char32_t> value = reference_value(span.substr(1, semicolon - 1));
  if (!value) return std::nullopt;
  Replacement replacement{.length = semicolon + 1};
  append_utf8(replacement.text, *value);
  return replacement;
}

// Step 3.
icu::UnicodeString without_symbols(const icu::UnicodeString& text) {
  icu::UnicodeString out;
  for (int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    const int8_t type = u_charType(c);
    // NFKC would turn "x²" into "x2" and "safe™" into "safetm"; with the space put in first, the
    // word before the symbol stays whole.
    out.append(type == U_OTHER_NUMBER || type == U_OTHER_SYMBOL ? UChar32(' ') : c);
    i += U16_LENGTH(c);
  }
  return out;
}

struct SpoofCheckerCloser {
  void operator()(USpoofChecker* checker) const { uspoof_close(checker); }
};

// The confusable-character data; a checker that failed to open leaves look-alikes unmapped.
const USpoofChecker* spoof_checker() {
  // Opened once, at the first call, and shared by all threads from then on; the initialisation of
  // a function's static is thread-safe.
  static const std::unique_ptr<USpoofChecker, SpoofCheckerCloser> checker = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<USpoofChecker, SpoofCheckerCloser> opened(uspoof_open(&status));
    if (U_FAILURE(status)) opened.reset();
    return opened;
  }();
  return checker.get();
}

// The Latin letters a letter of another script looks like, or empty.
std::string latin_look_alike(UChar32 c) {
  const USpoofChecker* checker = spoof_checker();
  if (checker == nullptr) return {};
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString skeleton;
  uspoof_getSkeletonUnicodeString(checker, 0, icu::UnicodeString(c), skeleton, &status);
  std::string latin;
  if (U_FAILURE(status)) return {};
  skeleton.toUTF8String(latin);
  // Only a skeleton made wholly of ASCII letters counts. Cyrillic "а" gives "a", while "é" gives
  // "e" with a combining accent and so stays itself.
  if (latin.empty() || !std::all_of(latin.begin(), latin.end(), is_ascii_letter)) return {};
  return latin;
}

bool is_apostrophe(UChar32 c) {
  return c == 0x2018 || c == 0x2019 || c == 0x201A || c == 0x201B || c == 0x2032 || c == 0x02BC;
}

bool is_double_quote(UChar32 c) {
  return c == 0x201C || c == 0x201D || c == 0x201E || c == 0x201F || c == 0x2033 || c == 0x00AB ||
         c == 0x00BB;
}

// Step 5, into UTF-8.
std::string plain_characters(const icu::UnicodeString& text) {
  std::string out;
  for (int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    i += U16_LENGTH(c);
    if (is_apostrophe(c)) {
      out.push_back('\'');
    } else if (is_double_quote(c)) {
      out.push_back('"');
    } else if (c == '*' || c == '_' || c == '`' || c == '~') {
      continue;
    } else if (u_isUWhiteSpace(c)) {
      // Tabs and line feeds are control characters too, so the white-space test must come before
      // the one for those; otherwise two words on either side of a line break would join into one.
      out.push_back(' ');
    } else if (const int8_t type = u_charType(c); type == U_FORMAT_CHAR || type == U_CONTROL_CHAR) {
      continue;
    } else if (c < 0x80) {
      // ASCII is settled before the look-alike lookup, which would change plain letters too: the
      // skeleton of "m" is "rn".
      out.push_back(static_cast<char>(c));
    } else if (std::string latin = u_isalpha(c) ? latin_look_alike(c) : std::string();
               !latin.empty()) {
      out += latin;
    } else {
      append_utf8(out, static_cast<char32_t>(c));
    }
  }
  return out;
}

// Steps 6 and 7.
std::string without_quotes_and_runs_of_spaces(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') continue;
    // The neighbours are read from text, not out. "don't" keeps its mark, while "'safe'" and
    // "users' files" lose theirs; the index tests cover a mark at either end.
    if (c == '\'' && !(i > 0 && is_ascii_letter(text[i - 1]) && i + 1 < text.size() &&
                       is_ascii_letter(text[i + 1]))) {
      continue;
    }
    // Looking at out rather than text merges spaces that a dropped quote stood between: 'is "
    // safe' gives "is safe".
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

std::string fold_sentence(std::string_view text) {
  // Tags go before references are decoded, so an escaped "&lt;b&gt;" ends as the literal "<b>" and
  // is not removed as a tag.
  const std::string decoded =
      replace_spans(replace_spans(text, '<', read_tag), '&', read_reference);
  const icu::UnicodeString symbols_apart = without_symbols(
      icu::UnicodeString::fromUTF8(icu::StringPiece(decoded.data(), decoded.size())));
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* folding = icu::Normalizer2::getNFKCCasefoldInstance(status);
  // When the folding data cannot be had, or normalising fails, the text goes on unfolded and the
  // later passes still run.
  icu::UnicodeString folded =
      U_SUCCESS(status) ? folding->normalize(symbols_apart, status) : symbols_apart;
  if (U_FAILURE(status)) folded = symbols_apart;
  return without_quotes_and_runs_of_spaces(plain_characters(folded));
}

}  // namespace brackwen
