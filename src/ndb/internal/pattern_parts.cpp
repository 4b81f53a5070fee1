#include "ndb/internal/pattern_parts.h"

#include <algorithm>

#include "ndb/internal/saturating.h"

namespace brackwen::ndb_internal {
namespace {

constexpr std::string_view kBytesModePrefix = "(?s-u)";

std::optional<uint8_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return std::nullopt;
}

// One element of the expression: a fixed byte, or something that spans min to max bytes.
struct Element {
  std::optional<uint8_t> fixed;
  uint64_t max = 1;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  bool done() const { return at_ >= text_.size(); }

  // "\xhh" at the cursor: its value.
  std::optional<uint8_t> byte_escape() {
    if (text_.substr(at_, 2) != "\\x" || at_ + 4 > text_.size()) return std::nullopt;
    auto high = hex_digit(text_[at_ + 2]);
    auto low = hex_digit(text_[at_ + 3]);
    if (!high || !low) return std::nullopt;
    at_ += 4;
    return static_cast<uint8_t>(*high << 4 | *low);
  }

  // "[...]": one byte position of a set of values.
  bool byte_class() {
    if (text_[at_] != '[') return false;
    std::size_t close = text_.find(']', at_ + 1);
    if (close == std::string_view::npos) return false;
    at_ = close + 1;
    return true;
  }

  // A quantifier after a class: "{n}", "{n,m}", "{n,}" or "*?"; sets the element's maximum.
  // Returns false on a malformed quantifier.
  bool quantifier(Element& element) {
    if (text_.substr(at_, 2) == "*?") {
      at_ += 2;
      element.max = kUnboundedSpan;
      return true;
    }
    if (at_ >= text_.size() || text_[at_] != '{') return true;
    std::size_t close = text_.find('}', at_ + 1);
    if (close == std::string_view::npos) return false;
    std::string_view inside = text_.substr(at_ + 1, close - at_ - 1);
    at_ = close + 1;
    std::size_t comma = inside.find(',');
    std::string_view high = comma == std::string_view::npos ? inside : inside.substr(comma + 1);
    if (high.empty()) {
      element.max = kUnboundedSpan;
      return true;
    }
    uint64_t value = 0;
    for (char c : high) {
      if (c < '0' || c > '9') return false;
      if (value > kUnboundedSpan / 100) return false;  // far beyond any gap the patterns allow
      value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    element.max = value;
    return true;
  }

  // "(?:a|b|...)" of byte positions: spans at most its longest alternative.
  std::optional<uint64_t> alternatives() {
    if (text_.substr(at_, 3) != "(?:") return std::nullopt;
    at_ += 3;
    uint64_t longest = 0;
    uint64_t current = 0;
    while (!done()) {
      char c = text_[at_];
      if (c == ')') {
        ++at_;
        return std::max(longest, current);
      }
      if (c == '|') {
        longest = std::max(longest, current);
        current = 0;
        ++at_;
      } else if (byte_escape() || byte_class()) {
        ++current;
      } else {
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::optional<Element> next() {
    if (auto value = byte_escape()) return Element{value, 1};
    if (byte_class()) {
      Element element;
      if (!quantifier(element)) return std::nullopt;
      return element;
    }
    if (auto longest = alternatives()) return Element{std::nullopt, *longest};
    return std::nullopt;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<std::vector<FixedRun>> fixed_runs_of(std::string_view regex) {
  if (!regex.starts_with(kBytesModePrefix)) return std::nullopt;
  Reader reader(regex.substr(kBytesModePrefix.size()));
  std::vector<Element> elements;
  while (!reader.done()) {
    auto element = reader.next();
    if (!element) return std::nullopt;
    elements.push_back(*element);
  }
  // after[i]: the most bytes elements i.. span.
  std::vector<uint64_t> after(elements.size() + 1, 0);
  for (std::size_t i = elements.size(); i > 0; --i)
    after[i - 1] = saturating_add(after[i], elements[i - 1].max);
  std::vector<FixedRun> runs;
  uint64_t before = 0;  // the most bytes the elements before i span
  for (std::size_t i = 0; i < elements.size();) {
    if (!elements[i].fixed) {
      before = saturating_add(before, elements[i].max);
      ++i;
      continue;
    }
    FixedRun run{"", before, 0};
    for (; i < elements.size() && elements[i].fixed; ++i)
      run.bytes += static_cast<char>(*elements[i].fixed);
    run.max_after = after[i];
    before = saturating_add(before, run.bytes.size());
    runs.push_back(std::move(run));
  }
  return runs;
}

}  // namespace brackwen::ndb_internal
