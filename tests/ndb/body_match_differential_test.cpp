// The compiled set against a plain checker that reads the pattern elements directly (no
// regular expressions, no literal pass), on random buffers with planted hits.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <unordered_set>

#include "ndb/body_match.h"
#include "ndb/ndb_parser.h"
#include "support/matchers.h"

namespace brackwen {
namespace {

// One element of a generated pattern.
struct ByteElement {
  // A byte fits when (byte & mask) == value, so value must have no bits outside mask. "4?" is
  // value 0x40 with mask 0xF0: 0x4B & 0xF0 gives 0x40 and fits.
  uint8_t value;
  uint8_t mask;  // 0xFF fixed, 0x00 "??", 0xF0 "h?", 0x0F "?l"
};
// The checker reads low and high; style matters just for the text. The bounds must suit the style,
// because write_gap prints only part of them for some: 1 and 5 need high == low, 2 and 6 need low
// == 0, and 0, 3 and 7 need no high.
struct GapElement {
  uint64_t low;
  std::optional<uint64_t> high;  // none: unbounded
  int style;                     // how it is written (see write_gap)
};
using Alternative = std::vector<ByteElement>;
// kind says which of the three payloads counts; the others stay at their defaults. The of()
// overloads set kind and payload together.
struct Element {
  enum class Kind { kByte, kGap, kAlternatives };
  Kind kind;
  ByteElement byte{};
  GapElement gap{};
  std::vector<Alternative> alternatives;
};
Element of(ByteElement byte) { return Element{Element::Kind::kByte, byte, {}, {}}; }
Element of(GapElement gap) { return Element{Element::Kind::kGap, {}, gap, {}}; }
Element of(std::vector<Alternative> alternatives) {
  return Element{Element::Kind::kAlternatives, {}, {}, std::move(alternatives)};
}

// One signature in two forms that must agree: elements, target and offset feed the plain checker,
// while line goes to the parser. A change made after name() has written line would leave the two
// sides testing different signatures.
struct Generated {
  std::vector<Element> elements;
  std::size_t run_end = 0;  // elements before this index end with the pattern's fixed run
  BodyTarget target;
  BodyOffset offset;
  std::string line;
};

// ---- The plain checker, straight from the definitions ----

bool byte_fits(const ByteElement& element, uint8_t byte) {
  return (byte & element.mask) == element.value;
}

// A backtracking matcher that remembers its failures. It keeps a reference to the elements and a
// view of the data, so both must outlive it, and its memo holds for that pair alone.
class PlainChecker {
 public:
  PlainChecker(const std::vector<Element>& elements, std::string_view data)
      : elements_(elements), data_(data) {}

  // Whether elements[i..] match starting at byte `at` (the match may end anywhere).
  bool matches_from(std::size_t i, std::size_t at) {
    if (i == elements_.size()) return true;
    if (failed_.contains(key(i, at))) return false;
    bool result = step(elements_[i], i, at);
    // Failure at (i, at) does not depend on how the search got there, so it can be reused. Success
    // needs no entry, because it returns straight up through all callers. Without the memo,
    // several gaps in a row would retry the same pairs again and again.
    if (!result) failed_.insert(key(i, at));
    return result;
  }

 private:
  bool step(const Element& element, std::size_t i, std::size_t at) {
    switch (element.kind) {
      case Element::Kind::kByte:
        return step_byte(element.byte, i, at);
      case Element::Kind::kGap:
        return step_gap(element.gap, i, at);
      case Element::Kind::kAlternatives:
        return step_alternatives(element.alternatives, i, at);
    }
    return false;
  }
  bool step_byte(const ByteElement& element, std::size_t i, std::size_t at) {
    return at < data_.size() && byte_fits(element, static_cast<uint8_t>(data_[at])) &&
           matches_from(i + 1, at + 1);
  }
  bool step_gap(const GapElement& element, std::size_t i, std::size_t at) {
    // An unbounded gap is capped at the data size, and the at + skip test stops at the end of the
    // data. With {2-4} at 10 in 13 bytes, skips 2 and 3 are tried, while 4 would reach 14.
    uint64_t most = element.high.value_or(data_.size());
    for (uint64_t skip = element.low; skip <= most && at + skip <= data_.size(); ++skip)
      if (matches_from(i + 1, at + skip)) return true;
    return false;
  }
  bool step_alternatives(const std::vector<Alternative>& alternatives, std::size_t i,
                         std::size_t at) {
    // An alternative that fits does not settle the step. For (41|4142)43 on "ABC" the first one
    // fits but leaves "B" where 43 is needed, so the loop must go on to the second.
    for (const auto& alternative : alternatives) {
      if (at + alternative.size() > data_.size()) continue;
      bool fits = true;
      for (std::size_t k = 0; k < alternative.size() && fits; ++k)
        fits = byte_fits(alternative[k], static_cast<uint8_t>(data_[at + k]));
      if (fits && matches_from(i + 1, at + alternative.size())) return true;
    }
    return false;
  }
  // The element index takes the upper 32 bits and the position the lower ones, so keys stay
  // distinct while the data is shorter than 4 GiB.
  static uint64_t key(std::size_t i, std::size_t at) { return uint64_t{i} << 32 | at; }

  const std::vector<Element>& elements_;
  std::string_view data_;
  std::unordered_set<uint64_t> failed_;
};

bool plain_target_fits(BodyTarget target, std::string_view data) {
  switch (target) {
    case BodyTarget::kAny:
      return true;
    case BodyTarget::kPe:
      return data.starts_with("MZ");
    case BodyTarget::kElf:
      // The literal is split because a hex escape takes all the hex digits that follow it, and the
      // E of ELF is one.
      return data.starts_with(
          "\x7F"
          "ELF");
    case BodyTarget::kMachO:
      for (std::string_view magic : {"\xCE\xFA\xED\xFE", "\xCF\xFA\xED\xFE", "\xFE\xED\xFA\xCE",
                                     "\xFE\xED\xFA\xCF", "\xCA\xFE\xBA\xBE", "\xBE\xBA\xFE\xCA"})
        if (data.starts_with(magic)) return true;
      return false;
    case BodyTarget::kPdf:
      // The last start tried is 1019, whose five bytes end at 1024. Adding 5 to at avoids size -
      // 5, which would wrap for data under five bytes.
      for (std::size_t at = 0; at + 5 <= std::min<std::size_t>(data.size(), 1024); ++at)
        if (data.substr(at, 5) == "%PDF-") return true;
      return false;
  }
  return false;
}

// Tries the starts that the offset form allows. They share one checker, so a failure found from an
// earlier start is not searched again from a later one.
bool plain_matches(const Generated& signature, std::string_view data) {
  if (!plain_target_fits(signature.target, data)) return false;
  PlainChecker checker(signature.elements, data);
  const uint64_t length = data.size();
  const BodyOffset& offset = signature.offset;
  switch (offset.form) {
    case BodyOffsetForm::kAnywhere:
      for (std::size_t at = 0; at <= length; ++at)
        if (checker.matches_from(0, at)) return true;
      return false;
    case BodyOffsetForm::kAt:
      return offset.n <= length && checker.matches_from(0, offset.n);
    case BodyOffsetForm::kFromEnd:
      // Testing n <= length first keeps the subtraction from wrapping; a buffer shorter than n has
      // no such start.
      return offset.n <= length && checker.matches_from(0, length - offset.n);
    case BodyOffsetForm::kRange:
      // Comparing the distance from n avoids n + m, which can wrap: with n = 3 and m = 2^64 - 1
      // the sum would be 2 and the range would look empty.
      for (uint64_t at = offset.n; at <= length && at - offset.n <= offset.m; ++at)
        if (checker.matches_from(0, at)) return true;
      return false;
  }
  return false;
}

// ---- Generation ----

class Generator {
 public:
  explicit Generator(uint32_t seed) : random_(seed) {}

  // n must be at least 1, since for 0 the upper bound n - 1 wraps to the largest uint64_t. Callers
  // that pass a difference of sizes have to rule that out.
  uint64_t below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(random_); }
  bool chance(int percent) { return below(100) < static_cast<uint64_t>(percent); }
  // Bytes from a small alphabet make near misses common.
  uint8_t data_byte() { return static_cast<uint8_t>(chance(80) ? 0x41 + below(4) : below(256)); }

  ByteElement any_byte_element() {
    // Three of the six entries are the fixed mask, so about half of these elements are plain
    // bytes. The value is masked below because byte_fits compares against it directly.
    static constexpr uint8_t kMasks[] = {0xFF, 0xFF, 0xFF, 0x00, 0xF0, 0x0F};
    uint8_t mask = kMasks[below(std::size(kMasks))];
    return ByteElement{static_cast<uint8_t>(data_byte() & mask), mask};
  }

  Element variable_element() {
    switch (below(4)) {
      case 0:
        return of(any_byte_element());
      case 1: {
        std::vector<Alternative> alternatives;
        for (uint64_t n = 1 + below(3); n > 0; --n) {
          Alternative alternative;
          for (uint64_t k = 1 + below(3); k > 0; --k) alternative.push_back(any_byte_element());
          alternatives.push_back(alternative);
        }
        return of(std::move(alternatives));
      }
      // Two of the four draws land here, so about half of the variable elements are gaps.
      default: {
        int style = static_cast<int>(below(9));
        uint64_t low = below(chance(10) ? 257 : 6);
        // low is at most 256, so 257 - low is at least 1 and below() never gets 0. With low = 250
        // the wide draw gives a high of 250 to 256, the narrow one 250 to 255.
        uint64_t high = low + below(chance(10) ? 257 - low : 6);
        switch (style) {
          case 0:
            return of(GapElement{0, std::nullopt, style});  // *
          case 1:
          case 5:
            return of(GapElement{low, low, style});  // {n} [n]
          case 2:
          case 6:
            return of(GapElement{0, high, style});  // {-m} [-m]
          case 3:
          case 7:
            return of(GapElement{low, std::nullopt, style});  // {n-} [n-]
          default:
            return of(GapElement{low, high, style});  // {n-m} [n-m]
        }
      }
    }
  }

  Generated signature(std::size_t id) {
    Generated generated;
    for (uint64_t n = below(3); n > 0; --n) generated.elements.push_back(variable_element());
    // The fixed run has at least four bytes: 4 to 6 as a rule, 4 to 20 one time in five.
    for (uint64_t n = 4 + below(chance(20) ? 17 : 3); n > 0; --n)
      generated.elements.push_back(of(ByteElement{data_byte(), 0xFF}));
    // Taken before the tail is added, so that bounded_variant can copy the prefix and dense_buffer
    // can find the run.
    generated.run_end = generated.elements.size();
    for (uint64_t n = below(4); n > 0; --n) {
      generated.elements.push_back(variable_element());
      if (chance(40)) generated.elements.push_back(of(ByteElement{data_byte(), 0xFF}));
    }
    static constexpr BodyTarget kTargets[] = {BodyTarget::kAny,   BodyTarget::kAny,
                                              BodyTarget::kPe,    BodyTarget::kElf,
                                              BodyTarget::kMachO, BodyTarget::kPdf};
    generated.target = kTargets[below(std::size(kTargets))];
    switch (below(5)) {
      case 0:
      case 1:
        generated.offset = {};
        break;
      case 2:
        generated.offset = {BodyOffsetForm::kAt, below(400), 0};
        break;
      case 3:
        generated.offset = {BodyOffsetForm::kFromEnd, below(400), 0};
        break;
      default:
        // One range in ten gets the largest possible m, where adding n and m can overflow.
        generated.offset = {BodyOffsetForm::kRange, below(300),
                            chance(10) ? ~uint64_t{0} : below(200)};
        break;
    }
    // Has to come last, as it writes the finished target, offset and elements into the line.
    name(generated, id);
    return generated;
  }

  // A signature that may begin anywhere, with the elements of `base` up to its fixed run and
  // a tail of its own, bounded.
  Generated bounded_variant(const Generated& base, std::size_t id) {
    Generated variant;
    variant.elements.assign(base.elements.begin(), base.elements.begin() + base.run_end);
    variant.run_end = base.run_end;
    for (uint64_t n = 1 + below(3); n > 0; --n) {
      variant.elements.push_back(variable_element());
      if (chance(60)) variant.elements.push_back(of(ByteElement{data_byte(), 0xFF}));
    }
    // The copied prefix is bounded too. Variants of one base get the same change there, so they
    // still share it: {5-} becomes 5 to 9 and * becomes 0 to 4. The style changes with the bounds,
    // because the open-ended styles do not write high.
    for (Element& element : variant.elements)
      if (element.kind == Element::Kind::kGap && !element.gap.high)
        element.gap = GapElement{element.gap.low, element.gap.low + 4, 8};  // {n-m}
    variant.target = BodyTarget::kAny;
    variant.offset = {};
    name(variant, id);
    return variant;
  }

  // The fixed run of `signature` repeated over `length` bytes, with 1 to 3 hits or near
  // misses of `family` planted.
  std::string dense_buffer(const Generated& signature, const std::vector<Generated>& family,
                           std::size_t length) {
    // Gaps and alternatives of the prefix are left out, but wildcard bytes before the run come
    // along. They are filled once, so the same unit repeats throughout.
    std::vector<Element> run;
    for (std::size_t i = 0; i < signature.run_end; ++i)
      if (signature.elements[i].kind == Element::Kind::kByte) run.push_back(signature.elements[i]);
    const std::string unit = instance(run);
    std::string data;
    while (data.size() < length) data += unit;
    for (uint64_t n = 1 + below(3); n > 0; --n) {
      std::string hit = instance(family[below(family.size())].elements);
      // XOR with 1 to 255 always changes the byte, but a changed wildcard position can still
      // match. The expected answer therefore has to come from plain_matches, not from this draw.
      if (chance(50)) hit[below(hit.size())] ^= static_cast<char>(1 + below(255));
      // Needs data longer than the hit, which the large lengths passed in ensure. Later hits may
      // overwrite earlier ones.
      std::size_t at = below(data.size() - hit.size());
      data.replace(at, hit.size(), hit);
    }
    return data;
  }

  // Bytes that the elements match, each wildcard filled at random.
  std::string instance(const std::vector<Element>& elements) {
    std::string out;
    for (const Element& element : elements) {
      if (element.kind == Element::Kind::kByte) {
        out += fill(element.byte);
      } else if (element.kind == Element::Kind::kGap) {
        const GapElement* gap = &element.gap;
        uint64_t most = gap->high.value_or(gap->low + 8);
        // Adds at most 8 bytes beyond low, however wide the gap: {3-200} gives 3 to 11 bytes.
        // Equal bounds leave below(1), which is 0, so exactly low bytes are written.
        for (uint64_t n = gap->low + below(std::min<uint64_t>(most - gap->low, 8) + 1); n > 0; --n)
          out += data_byte();
      } else {
        const auto& alternatives = element.alternatives;
        for (const ByteElement& byte : alternatives[below(alternatives.size())]) out += fill(byte);
      }
    }
    return out;
  }

  // The order is random bytes, then a file magic, then hits, so a hit planted at the start can
  // overwrite the magic and change which targets fit.
  std::string buffer(const std::vector<Generated>& signatures) {
    std::string data(64 + below(700), '\0');
    for (char& c : data) c = static_cast<char>(data_byte());
    static constexpr std::string_view kMagics[] = {"MZ",
                                                   "\x7F"
                                                   "ELF",
                                                   "\xCA\xFE\xBA\xBE", "\xCF\xFA\xED\xFE", "%PDF-"};
    if (chance(70)) {
      std::string_view magic = kMagics[below(std::size(kMagics))];
      // A %PDF- placed further in still counts for its target, because the buffer has at most 763
      // bytes at this point, well inside the 1024 that are searched.
      std::size_t at = magic == "%PDF-" && chance(50) ? below(data.size() - 5) : 0;
      data.replace(at, magic.size(), magic);
    }
    for (uint64_t n = 1 + below(6); n > 0; --n) {
      const Generated& signature = signatures[below(signatures.size())];
      std::string hit = instance(signature.elements);
      if (chance(30) && !hit.empty())
        hit[below(hit.size())] ^= static_cast<char>(1 + below(255));  // a near miss
      std::size_t at = planted_position(signature.offset, data.size(), hit.size());
      // Growing the buffer also moves its end. With EOF-2, 100 bytes and a hit of 6, the hit
      // starts at 98, but the new length of 104 asks for a start at 102, so this hit becomes a
      // near miss.
      if (at + hit.size() > data.size()) data.resize(at + hit.size(), '.');
      data.replace(at, hit.size(), hit);
    }
    return data;
  }

 private:
  static void name(Generated& generated, std::size_t id) {
    generated.line = fmt::format("S{}:{}:{}:{}", id, static_cast<int>(generated.target),
                                 write_offset(generated.offset), write_pattern(generated.elements));
  }

  char fill(const ByteElement& byte) {
    // Random bits go where the mask is 0: value 0x40 under mask 0xF0 with a random 0x43 gives
    // 0x43.
    return static_cast<char>(byte.value | (data_byte() & ~byte.mask));
  }

  std::size_t planted_position(const BodyOffset& offset, std::size_t length, std::size_t hit) {
    switch (offset.form) {
      case BodyOffsetForm::kAt:
        return offset.n + (chance(20) ? below(3) : 0);
      case BodyOffsetForm::kFromEnd:
        return length >= offset.n ? length - offset.n : 0;
      case BodyOffsetForm::kRange:
        // Reaches up to two past the last allowed start, to plant near misses. The cap is applied
        // before the + 3, which would wrap to 2 for the largest m.
        return offset.n + below(std::min<uint64_t>(offset.m, 200) + 3);
      case BodyOffsetForm::kAnywhere:
        break;
    }
    // A hit that fills or exceeds the buffer goes to position 0, since below(1) is 0 and below(0)
    // is not allowed.
    return below(length > hit ? length - hit : 1);
  }

  static std::string write_offset(const BodyOffset& offset) {
    switch (offset.form) {
      case BodyOffsetForm::kAnywhere:
        return "*";
      case BodyOffsetForm::kAt:
        return std::to_string(offset.n);
      case BodyOffsetForm::kFromEnd:
        return fmt::format("EOF-{}", offset.n);
      case BodyOffsetForm::kRange:
        return fmt::format("{},{}", offset.n, offset.m);
    }
    return "";
  }

  static std::string write_byte(const ByteElement& byte) {
    switch (byte.mask) {
      case 0xFF:
        return fmt::format("{:02x}", byte.value);
      case 0x00:
        return "??";
      case 0xF0:
        return fmt::format("{:x}?", byte.value >> 4);
      default:
        // Upper case here and lower case above put both in front of the parser: 0xB0 under 0xF0 is
        // "b?", 0x0B under 0x0F is "?B".
        return fmt::format("?{:X}", byte.value & 0x0F);
    }
  }

  // Styles 1 to 4 use braces and 5 to 8 square brackets. Those that print high dereference it, so
  // it must be set.
  static std::string write_gap(const GapElement& gap) {
    const char* open = gap.style >= 5 ? "[" : "{";
    const char* close = gap.style >= 5 ? "]" : "}";
    switch (gap.style) {
      case 0:
        return "*";
      case 1:
      case 5:
        return fmt::format("{}{}{}", open, gap.low, close);
      case 2:
      case 6:
        return fmt::format("{}-{}{}", open, *gap.high, close);
      case 3:
      case 7:
        return fmt::format("{}{}-{}", open, gap.low, close);
      default:
        return fmt::format("{}{}-{}{}", open, gap.low, *gap.high, close);
    }
  }

  static std::string write_pattern(const std::vector<Element>& elements) {
    std::string pattern;
    for (const Element& element : elements) {
      if (element.kind == Element::Kind::kByte) {
        pattern += write_byte(element.byte);
      } else if (element.kind == Element::Kind::kGap) {
        pattern += write_gap(element.gap);
      } else {
        pattern += '(';
        const auto& alternatives = element.alternatives;
        for (std::size_t i = 0; i < alternatives.size(); ++i) {
          if (i > 0) pattern += '|';
          for (const ByteElement& byte : alternatives[i]) pattern += write_byte(byte);
        }
        pattern += ')';
      }
    }
    return pattern;
  }

  // One stream feeds all draws, so a run repeats from its seed, and adding or reordering a draw
  // changes what is generated after it.
  std::mt19937_64 random_;
};

TEST(BodyMatchDifferentialTest, CompiledSetAgreesWithThePlainChecker) {
  Generator generator(20261216);
  std::vector<Generated> signatures;
  std::string text;
  for (std::size_t id = 0; id < 400; ++id) {
    signatures.push_back(generator.signature(id));
    text += signatures.back().line + "\n";
  }
  BodySignatureSet set;
  // A refused line would be absent from the set while the plain checker still expects its hits, so
  // all 400 must arrive. The size check after compiling is there for the same reason, as compiling
  // can drop patterns.
  ASSERT_EQ(parse_ndb_text(set, text, {}, "generated.ndb"), signatures.size());
  ASSERT_THAT(compile_body_signatures(set), testing::IsOk());
  ASSERT_EQ(set.signatures.size(), signatures.size());

  std::size_t hits = 0;
  for (int round = 0; round < 300; ++round) {
    const std::string data = generator.buffer(signatures);
    auto names = match_body_signatures(set, std::as_bytes(std::span(data)));
    ASSERT_THAT(names, testing::IsOk());
    std::set<std::string> found(names->begin(), names->end());
    for (const Generated& signature : signatures) {
      bool expected = plain_matches(signature, data);
      hits += expected ? 1 : 0;
      // The name is the line up to its first colon, and ids make it unique. A missing hit and a
      // false one both fail here.
      ASSERT_EQ(found.contains(signature.line.substr(0, signature.line.find(':'))), expected)
          << signature.line << "\nround " << round << ", buffer of " << data.size() << " bytes";
    }
  }
  EXPECT_GT(hits, 300u);  // the planted hits make matches common, not rare
}

// Families of signatures sharing a fixed run, against buffers that repeat it for longer than
// a window that is searched whole: the occurrences gathered per family and the search around
// each pattern's rarest fixed part must give the plain checker's answers too.
TEST(BodyMatchDifferentialTest, LongRepeatsOfASharedLiteralAgreeWithThePlainChecker) {
  Generator generator(20261217);
  std::vector<std::vector<Generated>> families;
  std::string text;
  std::size_t id = 0;
  for (int f = 0; f < 12; ++f) {
    // The base lends its prefix to four variants but is not added to the text itself, so its first
    // variant can take the same id.
    const Generated base = generator.signature(id);
    std::vector<Generated> family;
    for (int member = 0; member < 4; ++member) {
      family.push_back(generator.bounded_variant(base, id++));
      text += family.back().line + "\n";
    }
    families.push_back(std::move(family));
  }
  BodySignatureSet set;
  ASSERT_EQ(parse_ndb_text(set, text, {}, "generated.ndb"), id);
  ASSERT_THAT(compile_body_signatures(set), testing::IsOk());

  std::size_t hits = 0;
  for (const auto& family : families) {
    for (int round = 0; round < 3; ++round) {
      const std::string data =
          generator.dense_buffer(family[0], family, 70'000 + generator.below(30'000));
      auto names = match_body_signatures(set, std::as_bytes(std::span(data)));
      ASSERT_THAT(names, testing::IsOk());
      std::set<std::string> found(names->begin(), names->end());
      // Just the family whose run fills the buffer is compared, 12 * 3 * 4 = 144 checks in all.
      // The floor on hits below keeps the test from passing on agreement about misses alone.
      for (const Generated& signature : family) {
        bool expected = plain_matches(signature, data);
        hits += expected ? 1 : 0;
        ASSERT_EQ(found.contains(signature.line.substr(0, signature.line.find(':'))), expected)
            << signature.line << "\nbuffer of " << data.size() << " bytes";
      }
    }
  }
  EXPECT_GT(hits, 20u);
}

}  // namespace
}  // namespace brackwen
