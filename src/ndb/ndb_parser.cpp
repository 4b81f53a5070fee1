/*
 * Turns signature text into entries of a BodySignatureSet, one line at a time. parse_ndb_text()
 * sets the current source and cuts the text into lines; parse_ndb_line() checks size, fields,
 * name, target, offset and pattern in that order. The first check to fail picks the skip count, so
 * reordering them would shift the tallies. A signature is appended only after all have passed.
 */
#include "ndb/ndb_parser.h"

#include <limits>
#include <vector>

#include "base/decimal.h"
#include "ndb/hex_pattern.h"
#include "ndb/internal/ndb_text.h"

namespace brackwen {
namespace {

using ndb_internal::trim_unicode_space;

// The window is kept only when both bounds fit its 32-bit fields.
std::optional<BodyWindow> window_of(const TranslatedPattern& pattern) {
  // A bound of 4,294,967,296 would narrow to 0, so it gives no window instead; the signature is
  // still added without one.
  constexpr uint64_t kLimit = std::numeric_limits<uint32_t>::max();
  if (!pattern.bounded || pattern.before > kLimit || pattern.after > kLimit) return std::nullopt;
  return BodyWindow{static_cast<uint32_t>(pattern.before), static_cast<uint32_t>(pattern.after)};
}

std::optional<BodyTarget> parse_target(std::string_view field) {
  static constexpr std::pair<std::string_view, BodyTarget> kCodes[] = {{"0", BodyTarget::kAny},
                                                                       {"1", BodyTarget::kPe},
                                                                       {"6", BodyTarget::kElf},
                                                                       {"9", BodyTarget::kMachO},
                                                                       {"10", BodyTarget::kPdf}};
  // Codes are compared as text, not as numbers: "01" is not "1".
  for (auto [code, target] : kCodes)
    if (field == code) return target;
  return std::nullopt;
}

// "EOF-128" gives kFromEnd with 128, "10,20" gives kRange with 10 and 20, and "64" gives kAt with
// 64. The comma is looked for before the field is read as a single number.
std::optional<BodyOffset> parse_offset(std::string_view field) {
  if (field == "*") return BodyOffset{};
  if (field.starts_with("EOF-")) {
    auto n = parse_decimal_u64(field.substr(4));
    if (!n) return std::nullopt;
    return BodyOffset{BodyOffsetForm::kFromEnd, *n, 0};
  }
  if (std::size_t comma = field.find(','); comma != std::string_view::npos) {
    auto n = parse_decimal_u64(field.substr(0, comma));
    auto m = parse_decimal_u64(field.substr(comma + 1));
    if (!n || !m) return std::nullopt;
    return BodyOffset{BodyOffsetForm::kRange, *n, *m};
  }
  auto n = parse_decimal_u64(field);
  if (!n) return std::nullopt;
  return BodyOffset{BodyOffsetForm::kAt, *n, 0};
}

// The first four ":"-separated fields; fewer than four gives an empty list.
std::vector<std::string_view> first_four_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t begin = 0;
  // Stops after the fourth colon, so "a:0:*:ff:51" yields "ff" last and the rest is ignored. The
  // fields are views into `line`.
  while (fields.size() < 4) {
    std::size_t colon = line.find(':', begin);
    if (colon == std::string_view::npos) {
      fields.push_back(line.substr(begin));
      break;
    }
    fields.push_back(line.substr(begin, colon - begin));
    begin = colon + 1;
  }
  if (fields.size() < 4) fields.clear();
  return fields;
}

// Returns false so that a caller can count and refuse in one statement.
bool count_skip(BodySignatureSet& set, BodySkipReason reason) {
  ++set.skips[reason];
  return false;
}

}  // namespace

uint64_t parse_ndb_text(BodySignatureSet& set, std::string_view text, const NameSet& left_out,
                        std::string_view source) {
  // Must come before the loop, since parse_ndb_line() stamps each signature with current_source.
  set.current_source = register_body_source(set, source);
  uint64_t added = 0;
  while (!text.empty()) {
    std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // Without a newline the rest of the text is the last line; a final newline does not produce an
    // extra empty one.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (parse_ndb_line(set, line, left_out)) ++added;
  }
  return added;
}

bool parse_ndb_line(BodySignatureSet& set, std::string_view line, const NameSet& left_out) {
  line = trim_unicode_space(line);
  if (line.empty() || line.starts_with('#')) return false;
  if (line.size() > kMaxBodySignatureLineBytes)
    return count_skip(set, BodySkipReason::kPatternTooLarge);
  auto fields = first_four_fields(line);
  if (fields.empty()) return count_skip(set, BodySkipReason::kMalformedLine);
  std::string_view name = fields[0];
  // Tested ahead of target and offset: a left-out name counts as ignored even when its target is
  // unsupported.
  if (!left_out.empty() && left_out.contains(name))
    return count_skip(set, BodySkipReason::kOnIgnoreList);
  auto target = parse_target(fields[1]);
  if (!target) return count_skip(set, BodySkipReason::kTargetNotSupported);
  auto offset = parse_offset(fields[2]);
  if (!offset) return count_skip(set, BodySkipReason::kOffsetNotSupported);
  auto pattern = translate_hex_pattern(fields[3]);
  // The translation's error is itself the skip reason.
  if (!pattern) return count_skip(set, pattern.error());
  // The name is copied because `name` only views the caller's text. window_of() runs after the
  // regex has been moved out, but reads just the bounds.
  BodySignature signature{.name = std::string(name),
                          .source = set.current_source,
                          .target = *target,
                          .offset = *offset,
                          .regex = std::move(pattern->regex),
                          .window = window_of(*pattern)};
  append_body_signature(set, std::move(signature), std::move(pattern->literal));
  return true;
}

}  // namespace brackwen
