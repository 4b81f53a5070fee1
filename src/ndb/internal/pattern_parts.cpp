/*
 * Splits a translated expression into pieces and tests them directly on bytes, starting from a
 * known place of one fixed run. pattern_shape_of lets Reader parse the text, merges neighbouring
 * pieces and notes for each fixed run how many bytes can lie before and after it. matches_around
 * then walks outwards from such a run, first right and then left, carrying the set of positions
 * still possible after each piece. Text that Reader does not understand gives nullopt instead of a
 * partial shape.
 */
#include "ndb/internal/pattern_parts.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "ndb/internal/saturating.h"

namespace brackwen::ndb_internal {
namespace {

constexpr std::string_view kBytesModePrefix = "(?s-u)";

using Kind = PatternPiece::Kind;

std::optional<uint8_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return std::nullopt;
}

// Reads the pieces of a translated expression left to right.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  bool done() const { return at_ >= text_.size(); }

  // REQUIRES !done(). A nullopt may leave the cursor in the middle of a piece, so reading cannot
  // go on after it.
  std::optional<PatternPiece> next() {
    if (auto value = byte_escape())
      return PatternPiece{Kind::kFixed, std::string(1, static_cast<char>(*value))};
    if (text_[at_] == '[') return byte_class();
    if (text_.substr(at_, 3) == "(?:") return alternatives();
    return std::nullopt;
  }

 private:
  // "\xhh" at the cursor: its value.
  std::optional<uint8_t> byte_escape() {
    // The cursor moves only on success, which lets next() and alternatives() try an escape first
    // and then look at the same character again.
    if (text_.substr(at_, 2) != "\\x" || at_ + 4 > text_.size()) return std::nullopt;
    auto high = hex_digit(text_[at_ + 2]);
    auto low = hex_digit(text_[at_ + 3]);
    if (!high || !low) return std::nullopt;
    at_ += 4;
    return static_cast<uint8_t>(*high << 4 | *low);
  }

  // "[...]" of escapes and ranges of escapes, with an optional quantifier.
  std::optional<PatternPiece> byte_class() {
    // Examples: "[\x40-\x4f]" gives a kByteSet of 16 values, and "[\x00-\xff]{2,5}" a kGap from 2
    // to 5.
    ++at_;
    std::bitset<256> values;
    while (!done() && text_[at_] != ']') {
      auto low = byte_escape();
      if (!low) return std::nullopt;
      uint8_t high = *low;
      if (!done() && text_[at_] == '-') {
        ++at_;
        auto end = byte_escape();
        if (!end || *end < *low) return std::nullopt;
        high = *end;
      }
      // `v` is wider than a byte on purpose: a uint8_t would wrap from 255 to 0 and never pass a
      // `high` of 0xff.
      for (unsigned v = *low; v <= high; ++v) values.set(v);
    }
    if (done()) return std::nullopt;
    ++at_;
    uint64_t min = 1, max = 1;
    if (!quantifier(min, max)) return std::nullopt;
    // A full class is a gap even without a quantifier, with min and max 1, so that it can merge
    // with gaps beside it.
    if (values.all()) return PatternPiece{Kind::kGap, "", {}, min, max};
    if (min == 1 && max == 1) return PatternPiece{Kind::kByteSet, "", values, 1, 1};
    return PatternPiece{Kind::kAlternatives, "", {}, min, max};  // tested by the expression only
  }

  // "{n}", "{n,m}", "{n,}" or "*?" after a class; none leaves one byte.
  bool quantifier(uint64_t& min, uint64_t& max) {
    // The star is lazy, but that affects which match is preferred and not which lengths are
    // possible, so it is read as 0 to unbounded.
    if (text_.substr(at_, 2) == "*?") {
      at_ += 2;
      min = 0;
      max = kUnboundedSpan;
      return true;
    }
    if (done() || text_[at_] != '{') return true;
    std::size_t close = text_.find('}', at_ + 1);
    if (close == std::string_view::npos) return false;
    std::string_view inside = text_.substr(at_ + 1, close - at_ - 1);
    at_ = close + 1;
    std::size_t comma = inside.find(',');
    // Without a comma, `comma` is npos and substr takes the whole text, so "{4}" and "{4,}" share
    // this step.
    auto low = number(inside.substr(0, comma));
    if (!low) return false;
    min = *low;
    if (comma == std::string_view::npos) {
      max = min;
      return true;
    }
    std::string_view high_text = inside.substr(comma + 1);
    if (high_text.empty()) {
      max = kUnboundedSpan;
      return true;
    }
    auto high = number(high_text);
    if (!high || *high < min) return false;
    max = *high;
    return true;
  }

  static std::optional<uint64_t> number(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : digits) {
      // Testing the size before multiplying keeps value * 10 plus a digit from wrapping.
      if (c < '0' || c > '9' || value > kUnboundedSpan / 100) return std::nullopt;
      value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
  }

  // "(?:a|b|...)" of byte positions: spans its shortest to its longest alternative.
  std::optional<PatternPiece> alternatives() {
    // Skips "(?:". For "(?:\x41\x42|\x43)" the alternatives count 2 and 1 bytes, so the piece
    // spans 1 to 2.
    at_ += 3;
    uint64_t shortest = kUnboundedSpan, longest = 0, current = 0;
    while (!done()) {
      char c = text_[at_];
      if (c == ')' || c == '|') {
        ++at_;
        shortest = std::min(shortest, current);
        longest = std::max(longest, current);
        current = 0;
        if (c == ')') return PatternPiece{Kind::kAlternatives, "", {}, shortest, longest};
      } else if (byte_escape()) {
        ++current;
      } else if (c == '[') {
        auto piece = byte_class();
        // `current` grows by one per class, so a class whose quantifier sets another maximum is
        // refused.
        if (!piece || piece->max != 1) return std::nullopt;
        ++current;
      } else {
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// Sorted, disjoint, inclusive ranges of positions in the buffer.
using Positions = std::vector<std::pair<uint64_t, uint64_t>>;

void add_range(Positions& positions, uint64_t first, uint64_t last) {
  // REQUIRES ranges added in ascending order of `first`, as only the last one is compared.
  // Touching ranges merge too: [3,5] and [6,8] become [3,8], while [3,5] and [7,7] stay apart.
  if (!positions.empty() && first <= saturating_add(positions.back().second, 1)) {
    positions.back().second = std::max(positions.back().second, last);
    return;
  }
  positions.emplace_back(first, last);
}

// Does no bounds check: the caller makes sure that at + fixed.size() lies within `bytes`.
bool fixed_at(std::span<const std::byte> bytes, uint64_t at, const std::string& fixed) {
  return std::memcmp(bytes.data() + at, fixed.data(), fixed.size()) == 0;
}

bool in_set(const PatternPiece& piece, std::span<const std::byte> bytes, uint64_t at) {
  return piece.byte_set.test(static_cast<uint8_t>(bytes[at]));
}

// From the positions where `piece` may begin, the positions where it may end, all within
// [.., end].
Positions step_forward(const PatternPiece& piece, const Positions& starts,
                       std::span<const std::byte> bytes, uint64_t end) {
  Positions ends;
  for (auto [first, last] : starts) {
    if (piece.kind == Kind::kGap) {
      // Example: starts [10,12], a gap of 2 to 5 and end 15 give [12,15]. Testing `first` is
      // enough, since the other starts of the range need even more room; the cap also handles an
      // unbounded gap.
      if (saturating_add(first, piece.min) <= end)
        add_range(ends, first + piece.min, std::min(end, saturating_add(last, piece.max)));
      continue;
    }
    const uint64_t width = piece.kind == Kind::kFixed ? piece.fixed.size() : 1;
    for (uint64_t at = first; at <= last && at + width <= end; ++at) {
      bool fits =
          piece.kind == Kind::kFixed ? fixed_at(bytes, at, piece.fixed) : in_set(piece, bytes, at);
      if (fits) add_range(ends, at + width, at + width);
    }
  }
  return ends;
}

// From the positions where `piece` may end, the positions where it may begin, all within
// [start, ..].
Positions step_backward(const PatternPiece& piece, const Positions& ends,
                        std::span<const std::byte> bytes, uint64_t start) {
  Positions starts;
  for (auto [first, last] : ends) {
    if (piece.kind == Kind::kGap) {
      // Example: an end at 20, a gap of 2 to 5 and start 16 give [16,18]. Taking the smaller of
      // first - start and max keeps the unsigned subtraction from going below `start`.
      if (last >= saturating_add(start, piece.min))
        add_range(starts, first - std::min(first - start, piece.max), last - piece.min);
      continue;
    }
    const uint64_t width = piece.kind == Kind::kFixed ? piece.fixed.size() : 1;
    // Starting at start + width or later keeps at - width inside the window.
    for (uint64_t at = std::max(first, start + width); at <= last; ++at) {
      bool fits = piece.kind == Kind::kFixed ? fixed_at(bytes, at - width, piece.fixed)
                                             : in_set(piece, bytes, at - 1);
      if (fits) add_range(starts, at - width, at - width);
    }
  }
  return starts;
}

}  // namespace

std::optional<PatternShape> pattern_shape_of(std::string_view regex) {
  if (!regex.starts_with(kBytesModePrefix)) return std::nullopt;
  Reader reader(regex.substr(kBytesModePrefix.size()));
  PatternShape shape;
  while (!reader.done()) {
    auto piece = reader.next();
    if (!piece) return std::nullopt;
    PatternPiece* last = shape.pieces.empty() ? nullptr : &shape.pieces.back();
    // Merging gives the longest fixed runs and fewer steps: "\x4d\x5a" becomes one piece of 2
    // bytes, and a gap of 1 followed by one of 2 to 5 becomes 3 to 6.
    if (last && last->kind == piece->kind && piece->kind == Kind::kFixed) {
      last->fixed += piece->fixed;
    } else if (last && last->kind == piece->kind && piece->kind == Kind::kGap) {
      last->min = saturating_add(last->min, piece->min);
      last->max = saturating_add(last->max, piece->max);
    } else {
      shape.pieces.push_back(std::move(*piece));
    }
  }
  // Done after merging, when the lengths are final; the sums below rely on max.
  for (PatternPiece& piece : shape.pieces)
    if (piece.kind == Kind::kFixed) piece.min = piece.max = piece.fixed.size();
  // after[i]: the most bytes pieces i.. span.
  std::vector<uint64_t> after(shape.pieces.size() + 1, 0);
  // Filled from the back. A gap of 0 to 5, 4 fixed bytes and a gap of 1 give 10, 5, 1, 0, so the
  // run gets before 5 and after 1.
  for (std::size_t i = shape.pieces.size(); i > 0; --i)
    after[i - 1] = saturating_add(after[i], shape.pieces[i - 1].max);
  uint64_t before = 0;
  bool alternatives = false;
  for (std::size_t i = 0; i < shape.pieces.size(); ++i) {
    const PatternPiece& piece = shape.pieces[i];
    if (piece.kind == Kind::kFixed) shape.runs.push_back({i, before, after[i + 1]});
    if (piece.kind == Kind::kAlternatives) alternatives = true;
    before = saturating_add(before, piece.max);
  }
  // After the loop `before` is the most bytes the whole pattern can span.
  shape.direct = !alternatives && before != kUnboundedSpan;
  return shape;
}

// `run` is an index into shape.runs and `at` the place in `bytes` where that run should stand;
// window_end must not exceed bytes.size(). Not for shapes with a kAlternatives piece: its byte set
// is empty, so no position would survive it.
bool matches_around(const PatternShape& shape, std::size_t run, std::span<const std::byte> bytes,
                    uint64_t window_start, uint64_t window_end, uint64_t at) {
  const std::size_t k = shape.runs[run].piece;
  const std::string& fixed = shape.pieces[k].fixed;
  // Must come before fixed_at, which reads the bytes unchecked.
  if (at < window_start || saturating_add(at, fixed.size()) > window_end) return false;
  if (!fixed_at(bytes, at, fixed)) return false;
  // The run is fixed at `at`, so the two sides do not depend on each other: the pattern fits when
  // each side keeps at least one position. A side without pieces keeps its starting position and
  // passes.
  Positions right{{at + fixed.size(), at + fixed.size()}};
  for (std::size_t i = k + 1; i < shape.pieces.size() && !right.empty(); ++i)
    right = step_forward(shape.pieces[i], right, bytes, window_end);
  if (right.empty()) return false;
  Positions left{{at, at}};
  for (std::size_t i = k; i > 0 && !left.empty(); --i)
    left = step_backward(shape.pieces[i - 1], left, bytes, window_start);
  return !left.empty();
}

}  // namespace brackwen::ndb_internal
