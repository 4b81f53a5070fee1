/*
 * Turns a hexadecimal pattern into a regular expression and picks the literal to search for, in
 * one pass from left to right. translate_hex_pattern cuts the text into elements, has a helper
 * translate each one, and feeds the result to a Translation as either a fixed byte or a variable
 * element. Translation joins the regex pieces, tracks the widest possible position and remembers
 * the longest unbroken run of fixed bytes. The first element that cannot be translated ends the
 * work with its reason, so a missing literal is reported only for a pattern that was readable
 * throughout.
 */
#include "ndb/hex_pattern.h"

#include <fmt/format.h>

#include <algorithm>
#include <bitset>
#include <limits>

#include "base/decimal.h"
#include "base/hex.h"
#include "ndb/internal/ndb_text.h"
#include "ndb/internal/saturating.h"

namespace brackwen {
namespace {

using ndb_internal::saturating_add;

using ndb_internal::trim_unicode_space;

constexpr uint64_t kMaxGap = 256;
constexpr std::size_t kMinLiteral = 4;
constexpr std::size_t kMaxLiteral = 16;
constexpr std::string_view kAnyByte = "[\\x00-\\xff]";

std::string byte_escape(uint8_t value) {
  std::string escape = "\\x";
  append_hex(escape, value);
  return escape;
}

std::unexpected<BodySkipReason> refuse(BodySkipReason reason) { return std::unexpected(reason); }

// A gap in one of its four shapes: {n}, {-m}, {n-m}, {n-}.
struct Gap {
  enum class Shape { kExact, kUpTo, kBetween, kAtLeast };
  Shape shape = Shape::kExact;
  uint64_t low = 0;
  uint64_t high = 0;  // unused for kAtLeast

  // Doubled braces are fmt's escape for a literal brace, so a kExact gap of 4 gives
  // "[\x00-\xff]{4}" and a kUpTo gap of 5 gives "[\x00-\xff]{0,5}".
  std::string regex() const {
    switch (shape) {
      case Shape::kExact:
        return fmt::format("{}{{{}}}", kAnyByte, low);
      case Shape::kUpTo:
        return fmt::format("{}{{0,{}}}", kAnyByte, high);
      case Shape::kBetween:
        return fmt::format("{}{{{},{}}}", kAnyByte, low, high);
      case Shape::kAtLeast:
        return fmt::format("{}{{{},}}", kAnyByte, low);
    }
    return {};
  }
  bool bounded() const { return shape != Shape::kAtLeast; }
  // An open gap counts as 0 bytes; the distances computed from it hold only while the pattern is
  // bounded, which is why the caller must also call make_unbounded.
  uint64_t extent() const { return bounded() ? high : 0; }
};

// The numbers of a gap: each trimmed, then read; unreadable ones first, then those over 256,
// then a range whose end lies below its start.
std::expected<Gap, BodySkipReason> parse_gap(std::string_view inside) {
  std::size_t dash = inside.find('-');
  if (dash == std::string_view::npos) {
    auto n = parse_decimal_u64(trim_unicode_space(inside));
    if (!n) return refuse(BodySkipReason::kPatternNotSupported);
    if (*n > kMaxGap) return refuse(BodySkipReason::kGapTooLarge);
    // Both ends are set to n because extent() reads `high`, also for an exact gap.
    return Gap{Gap::Shape::kExact, *n, *n};
  }
  std::string_view low_text = trim_unicode_space(inside.substr(0, dash));
  std::string_view high_text = trim_unicode_space(inside.substr(dash + 1));
  if (low_text.empty() && high_text.empty()) return refuse(BodySkipReason::kPatternNotSupported);
  Gap gap;
  // The side that is missing decides the shape: "-5" is kUpTo with high 5, "5-" is kAtLeast with
  // low 5, "2-5" is kBetween. A lone "-" was refused above.
  gap.shape = low_text.empty()    ? Gap::Shape::kUpTo
              : high_text.empty() ? Gap::Shape::kAtLeast
                                  : Gap::Shape::kBetween;
  if (!low_text.empty()) {
    auto low = parse_decimal_u64(low_text);
    if (!low) return refuse(BodySkipReason::kPatternNotSupported);
    gap.low = *low;
  }
  if (!high_text.empty()) {
    auto high = parse_decimal_u64(high_text);
    if (!high) return refuse(BodySkipReason::kPatternNotSupported);
    gap.high = *high;
  }
  // A side that was not given is still 0 and passes. This test comes before the order test, so
  // "300-2" is refused as kGapTooLarge and "9-3" as kPatternNotSupported.
  if (gap.low > kMaxGap || gap.high > kMaxGap) return refuse(BodySkipReason::kGapTooLarge);
  if (gap.shape == Gap::Shape::kBetween && gap.high < gap.low)
    return refuse(BodySkipReason::kPatternNotSupported);
  return gap;
}

// "(a|b|...)": every alternative a non-empty, even-length run of byte positions.
struct Alternatives {
  std::string regex;
  uint64_t longest = 0;
};

std::expected<Alternatives, BodySkipReason> translate_alternatives(std::string_view inside) {
  Alternatives result{"(?:", 0};
  std::size_t begin = 0;
  while (true) {
    std::size_t bar = inside.find('|', begin);
    std::string_view alternative =
        inside.substr(begin, bar == std::string_view::npos ? bar : bar - begin);
    // Also catches a bar at either end or two in a row, as "41|" leaves an empty last alternative.
    if (alternative.empty() || alternative.size() % 2 != 0)
      return refuse(BodySkipReason::kPatternNotSupported);
    if (begin != 0) result.regex += '|';
    for (std::size_t i = 0; i < alternative.size(); i += 2) {
      auto byte = pattern_byte_to_regex(alternative[i], alternative[i + 1]);
      if (!byte) return std::unexpected(byte.error());
      result.regex += byte->regex;
    }
    result.longest = std::max<uint64_t>(result.longest, alternative.size() / 2);
    if (bar == std::string_view::npos) break;
    begin = bar + 1;
  }
  result.regex += ')';
  return result;
}

// The 16-byte window of `run` with the most distinct values: the first with all 16 distinct,
// else the first that reached the highest count.
std::size_t best_literal_offset(std::string_view run) {
  // Example: four zero bytes followed by 16 distinct non-zero ones. The windows at offsets 0, 1, 2
  // and 3 hold 13, 14, 15 and 16 distinct values, so the search stops at 3. REQUIRES a run of at
  // least 16 bytes for a meaningful result; finish() calls it for longer runs only.
  std::size_t best_offset = 0;
  std::size_t best_count = 0;
  for (std::size_t offset = 0; offset + kMaxLiteral <= run.size(); ++offset) {
    std::bitset<256> seen;
    for (char c : run.substr(offset, kMaxLiteral)) seen.set(static_cast<uint8_t>(c));
    if (seen.count() > best_count) {
      best_count = seen.count();
      best_offset = offset;
      if (best_count == kMaxLiteral) break;
    }
  }
  return best_offset;
}

// The state kept while reading a pattern left to right: the regex so far, the position (the
// most bytes the elements so far can span), boundedness, the current run of fixed bytes and
// the best run so far.
class Translation {
 public:
  void add_fixed(uint8_t value, std::string_view regex) {
    if (!in_run_) {
      // The start is taken before the position advances, so it is the most bytes that can come
      // before the run.
      run_start_ = position_;
      in_run_ = true;
    }
    run_ += static_cast<char>(value);
    regex_ += regex;
    position_ = saturating_add(position_, 1);
  }

  // An element other than a fixed byte: it ends the current run.
  void add_variable(std::string_view regex, uint64_t extent) {
    close_run();
    regex_ += regex;
    position_ = saturating_add(position_, extent);
  }

  void make_unbounded() { bounded_ = false; }

  std::expected<TranslatedPattern, BodySkipReason> finish() {
    // A run that reaches the end of the pattern has not been closed by any variable element yet.
    close_run();
    if (best_run_.size() < kMinLiteral) return refuse(BodySkipReason::kNoFixedRun);
    std::size_t offset = best_run_.size() > kMaxLiteral ? best_literal_offset(best_run_) : 0;
    TranslatedPattern result;
    result.literal = best_run_.substr(offset, std::min(best_run_.size(), kMaxLiteral));
    // The window's offset inside the run is added because the skipped bytes of the run also
    // precede the literal.
    result.before = saturating_add(best_run_start_, offset);
    result.after = position_ - result.before - result.literal.size();
    result.bounded = bounded_;
    result.regex = std::move(regex_);
    return result;
  }

 private:
  // A run that ends becomes the best when strictly longer (the earlier stays on a tie).
  void close_run() {
    if (!in_run_) return;
    if (run_.size() > best_run_.size()) {
      best_run_ = run_;
      best_run_start_ = run_start_;
    }
    run_.clear();
    in_run_ = false;
  }

  std::string regex_ = "(?s-u)";
  uint64_t position_ = 0;
  bool bounded_ = true;
  bool in_run_ = false;
  std::string run_;
  uint64_t run_start_ = 0;
  std::string best_run_;
  uint64_t best_run_start_ = 0;
};

}  // namespace

// For 4 the result is 0x04, 0x14 and so on up to 0xF4: the index is the high nibble.
std::array<uint8_t, 16> nibble_byte_values(uint8_t low_nibble) {
  std::array<uint8_t, 16> values{};
  for (uint8_t high = 0; high < 16; ++high)
    values[high] = static_cast<uint8_t>(high << 4 | (low_nibble & 0x0F));
  return values;
}

std::expected<PatternByte, BodySkipReason> pattern_byte_to_regex(char first, char second) {
  auto high = hex_digit_value(first);
  auto low = hex_digit_value(second);
  if (high && low) {
    auto value = static_cast<uint8_t>(*high << 4 | *low);
    return PatternByte{byte_escape(value), value};
  }
  if (first == '?' && second == '?') return PatternByte{std::string(kAnyByte), std::nullopt};
  if (high && second == '?') {
    auto base = static_cast<uint8_t>(*high << 4);
    // A known high nibble covers 16 neighbouring values, so one range does: "4?" gives
    // "[\x40-\x4f]".
    return PatternByte{"[" + byte_escape(base) + "-" + byte_escape(base | 0x0F) + "]",
                       std::nullopt};
  }
  if (first == '?' && low) {
    std::string regex = "[";
    // Values that share a low nibble lie 16 apart, so they are listed one by one instead of as a
    // range.
    for (uint8_t value : nibble_byte_values(*low)) regex += byte_escape(value);
    return PatternByte{regex + "]", std::nullopt};
  }
  return refuse(BodySkipReason::kPatternNotSupported);
}

// An empty pattern skips the loop and comes back from finish() as kNoFixedRun.
std::expected<TranslatedPattern, BodySkipReason> translate_hex_pattern(std::string_view pattern) {
  Translation translation;
  std::size_t i = 0;
  while (i < pattern.size()) {
    char c = pattern[i];
    if (c == '*') {
      // The lazy star spans any number of bytes, none included; it still goes through add_variable
      // so that the current run ends here.
      translation.add_variable("[\\x00-\\xff]*?", 0);
      translation.make_unbounded();
      ++i;
    } else if (c == '{' || c == '[') {
      // The closing sign must be of the same kind as the opening one, so "{4]" does not count as
      // closed.
      std::size_t close = pattern.find(c == '{' ? '}' : ']', i + 1);
      if (close == std::string_view::npos) return refuse(BodySkipReason::kPatternNotSupported);
      auto gap = parse_gap(pattern.substr(i + 1, close - i - 1));
      if (!gap) return std::unexpected(gap.error());
      translation.add_variable(gap->regex(), gap->extent());
      if (!gap->bounded()) translation.make_unbounded();
      i = close + 1;
    } else if (c == '(') {
      std::size_t close = pattern.find(')', i + 1);
      if (close == std::string_view::npos) return refuse(BodySkipReason::kPatternNotSupported);
      auto alternatives = translate_alternatives(pattern.substr(i + 1, close - i - 1));
      if (!alternatives) return std::unexpected(alternatives.error());
      translation.add_variable(alternatives->regex, alternatives->longest);
      i = close + 1;
    } else if (hex_digit_value(c) || c == '?') {
      // A single digit or "?" left at the end has no partner, and reading pattern[i + 1] would run
      // past the text.
      if (i + 1 >= pattern.size()) return refuse(BodySkipReason::kPatternNotSupported);
      auto byte = pattern_byte_to_regex(c, pattern[i + 1]);
      if (!byte) return std::unexpected(byte.error());
      if (byte->fixed) {
        translation.add_fixed(*byte->fixed, byte->regex);
      } else {
        translation.add_variable(byte->regex, 1);
      }
      i += 2;
    } else {
      return refuse(BodySkipReason::kPatternNotSupported);
    }
  }
  return translation.finish();
}

}  // namespace brackwen
