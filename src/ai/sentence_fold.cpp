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

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Step 1: "<" and an optional "/" followed by a letter open a tag, which ends at the next ">".
std::string strip_tags(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find('<', at);
    if (open == std::string_view::npos) break;
    out.append(text.substr(at, open - at));
    std::size_t name = open + 1;
    if (name < text.size() && text[name] == '/') ++name;
    const std::size_t close = text.find('>', name);
    if (name >= text.size() || !is_ascii_letter(text[name]) || close == std::string_view::npos) {
      out.push_back('<');
      at = open + 1;
      continue;
    }
    std::size_t name_end = name;
    while (name_end < close &&
           (is_ascii_letter(text[name_end]) || (text[name_end] >= '0' && text[name_end] <= '9'))) {
      ++name_end;
    }
    std::string tag;
    for (char c : text.substr(name, name_end - name)) tag.push_back(ascii_lower(c));
    if (std::find(kInlineTags.begin(), kInlineTags.end(), tag) == kInlineTags.end()) {
      out.push_back(' ');
    }
    at = close + 1;
  }
  if (at < text.size()) out.append(text.substr(at));
  return out;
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

// Step 2.
std::string decode_references(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t amp = text.find('&', at);
    if (amp == std::string_view::npos) break;
    out.append(text.substr(at, amp - at));
    const std::size_t semicolon = text.find(';', amp + 1);
    // References are short; a far ";" belongs to something else.
    const auto value = semicolon != std::string_view::npos && semicolon - amp <= 10
                           ? reference_value(text.substr(amp + 1, semicolon - amp - 1))
                           : std::nullopt;
    if (!value) {
      out.push_back('&');
      at = amp + 1;
      continue;
    }
    append_utf8(out, *value);
    at = semicolon + 1;
  }
  if (at < text.size()) out.append(text.substr(at));
  return out;
}

// Step 3.
icu::UnicodeString without_symbols(const icu::UnicodeString& text) {
  icu::UnicodeString out;
  for (int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    const int8_t type = u_charType(c);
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
      out.push_back(' ');
    } else if (const int8_t type = u_charType(c); type == U_FORMAT_CHAR || type == U_CONTROL_CHAR) {
      continue;
    } else if (c < 0x80) {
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
    if (c == '\'' && !(i > 0 && is_ascii_letter(text[i - 1]) && i + 1 < text.size() &&
                       is_ascii_letter(text[i + 1]))) {
      continue;
    }
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

std::string fold_sentence(std::string_view text) {
  const std::string decoded = decode_references(strip_tags(text));
  const icu::UnicodeString symbols_apart = without_symbols(
      icu::UnicodeString::fromUTF8(icu::StringPiece(decoded.data(), decoded.size())));
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* folding = icu::Normalizer2::getNFKCCasefoldInstance(status);
  icu::UnicodeString folded =
      U_SUCCESS(status) ? folding->normalize(symbols_apart, status) : symbols_apart;
  if (U_FAILURE(status)) folded = symbols_apart;
  return without_quotes_and_runs_of_spaces(plain_characters(folded));
}

}  // namespace brackwen
