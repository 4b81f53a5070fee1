#include "update/rule_filter.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <deque>
#include <unordered_set>

#include "base/utf8.h"
#include "yara/yara_engine.h"

namespace brackwen {
namespace {

// A compile that fails this many times ends the filter; up to one fewer rules can be rescued.
constexpr uint64_t kMaxCompileFailures = 64;

// Volexity publishes its threat-intel rules under the BSD 2-Clause licence and names the
// licence by the repository's address.
constexpr std::string_view kBsd2PublisherRepository = "github.com/volexity/threat-intel";

// The next white-space separated word of `rest`, removed from it with the space before it; an
// empty view when only white space is left.
std::string_view next_word(std::string_view& rest) {
  while (!rest.empty()) {
    const std::size_t space = unicode_space_at(rest);
    if (space == 0) break;
    rest.remove_prefix(space);
  }
  std::size_t end = 0;
  while (end < rest.size() && unicode_space_at(rest.substr(end)) == 0) ++end;
  const std::string_view word = rest.substr(0, end);
  rest.remove_prefix(end);
  return word;
}

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The lines of `text` split at "\n", each without it and without a "\r" right before it.
template <typename Visit>
void for_each_line(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!visit(line)) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

bool is_closing_brace_line(std::string_view line) {
  return line.starts_with('}') && trim_unicode_space(line.substr(1)).empty();
}

// Whether a hex string ("= {" up to its "}") is still open after `line`, given whether one was
// open before it. Text strings and "//" comments are skipped, so braces inside them count for
// nothing. Hex strings hold no braces of their own, so the next "}" closes one.
bool hex_string_open_after(std::string_view line, bool open) {
  bool in_text = false;
  char previous = '\0';  // the last character outside white space, strings and comments
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (in_text) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_text = false;
      continue;
    }
    if (c == '"') {
      in_text = true;
    } else if (c == '/' && i + 1 < line.size() && line[i + 1] == '/') {
      break;
    } else if (c == '{' && previous == '=') {
      open = true;
    } else if (c == '}' && open) {
      open = false;
    }
    if (unicode_space_at(line.substr(i)) == 0) previous = c;
  }
  return open;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::ranges::any_of(needles,
                             [&](std::string_view n) { return text.find(n) != text.npos; });
}

// The name of the last rule declared on lines 1 to `line_number` of `text`.
std::optional<std::string> last_rule_declared(std::string_view text, uint64_t line_number) {
  std::optional<std::string> last;
  uint64_t current = 0;
  for_each_line(text, [&](std::string_view line) {
    if (auto name = rule_name_on_line(line)) last = std::string(*name);
    return ++current < line_number;
  });
  return last;
}

std::optional<uint64_t> parse_line_number(std::string_view number_text) {
  std::string_view number = number_text.substr(0, number_text.find(':'));
  number = trim_unicode_space(number);
  if (number.starts_with('+')) number.remove_prefix(1);
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (number.empty() || error != std::errc() || end != number.data() + number.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<std::string_view> rule_name_on_line(std::string_view line) {
  std::string_view rest = line;
  std::string_view word = next_word(rest);
  while (word == "global" || word == "private") word = next_word(rest);
  if (word != "rule") return std::nullopt;
  const std::string_view name_word = next_word(rest);
  std::size_t length = 0;
  while (length < name_word.size() && is_name_char(name_word[length])) ++length;
  if (length == 0) return std::nullopt;
  return name_word.substr(0, length);
}

std::optional<std::string_view> rule_meta_value(std::string_view rule_text, std::string_view key) {
  std::optional<std::string_view> found;
  for_each_line(rule_text, [&](std::string_view line) {
    std::string_view rest = trim_unicode_space(line);
    if (!rest.starts_with(key)) return true;
    rest.remove_prefix(key.size());
    // The line is trimmed already: this skips the space after the key.
    rest = trim_unicode_space(rest);
    if (!rest.starts_with('=')) return true;
    std::string_view value = trim_unicode_space(rest.substr(1));
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    found = value;
    return false;
  });
  return found;
}

std::optional<std::string_view> normalise_licence(std::string_view value) {
  std::string lower(value);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (contains_any(lower, {"cc by-sa 4.0"})) return "CC BY-SA 4.0";
  if (contains_any(lower, {"cc by 4.0"})) return "CC BY 4.0";
  if (contains_any(lower, {"detection rule license 1.1", "drl-1.1", "drl 1.1"})) return "DRL 1.1";
  if (contains_any(lower, {kBsd2PublisherRepository, "bsd 2-clause", "bsd-2-clause"})) {
    return "BSD-2-Clause";
  }
  if (contains_any(lower, {"bsd 3-clause", "bsd-3-clause"})) return "BSD-3-Clause";
  if (contains_any(lower, {"apache license 2.0", "apache-2.0", "apache 2.0"})) return "Apache-2.0";
  if (trim_unicode_space(lower) == "mit" || contains_any(lower, {"mit license"})) return "MIT";
  return std::nullopt;
}

bool declares_more_rules_than(std::string_view source, uint64_t limit) {
  uint64_t declared = 0;
  for_each_line(source, [&](std::string_view line) {
    if (rule_name_on_line(line)) ++declared;
    return declared <= limit;
  });
  return declared > limit;
}

namespace {

// One complete rule with an accepted licence, or a run of text outside rules, as it stands in
// the source.
struct SourcePiece {
  std::string_view text;
  std::string_view name;     // the rule's name; empty for text outside rules
  std::string_view licence;  // the accepted licence the rule names; empty outside rules
};

// The source cut into pieces once, so that each compile attempt only puts pieces together.
struct SplitSource {
  std::vector<SourcePiece> pieces;  // in source order; rules without an accepted licence left out
  uint64_t rules_in_package = 0;
  uint64_t dropped_no_license = 0;
  uint64_t dropped_other_license = 0;
};

SplitSource split_source(std::string_view source) {
  SplitSource split;
  std::optional<std::string_view> rule_name;  // set while inside a rule
  std::size_t rule_start = 0;
  bool hex_string_open = false;  // inside the rule, a hex string's closing brace is still due
  const auto add_outside = [&](std::string_view line) {
    // Runs of lines outside rules are one piece: they stand side by side in the source.
    if (!split.pieces.empty() && split.pieces.back().name.empty() &&
        split.pieces.back().text.data() + split.pieces.back().text.size() == line.data()) {
      split.pieces.back().text = {split.pieces.back().text.data(),
                                  split.pieces.back().text.size() + line.size()};
    } else {
      split.pieces.push_back({.text = line});
    }
  };
  for (std::size_t at = 0; at < source.size();) {
    const std::size_t newline = source.find('\n', at);
    const std::size_t next = newline == std::string_view::npos ? source.size() : newline + 1;
    const std::string_view line = source.substr(at, next - at);
    if (!rule_name) {
      rule_name = rule_name_on_line(line);
      if (!rule_name) add_outside(line);
      rule_start = at;
      hex_string_open = false;
    }
    at = next;
    if (!rule_name) continue;
    // A "}" alone in the first column ends the rule, unless it closes one of its hex strings.
    const bool ends_rule = is_closing_brace_line(line) && !hex_string_open;
    hex_string_open = hex_string_open_after(line, hex_string_open);
    if (!ends_rule) continue;

    const std::string_view rule = source.substr(rule_start, at - rule_start);
    const std::string_view name = *std::exchange(rule_name, std::nullopt);
    ++split.rules_in_package;
    auto value = rule_meta_value(rule, "license");
    if (!value) value = rule_meta_value(rule, "malpedia_license");
    if (!value) {
      ++split.dropped_no_license;
      continue;
    }
    const auto licence = normalise_licence(*value);
    if (!licence) {
      ++split.dropped_other_license;
      continue;
    }
    split.pieces.push_back({.text = rule, .name = name, .licence = *licence});
  }
  return split;
}

// The pieces put together, without the rules whose names are in `excluded`.
FilteredRules assemble(const SplitSource& split,
                       const std::unordered_set<std::string_view>& excluded) {
  FilteredRules result{.rules_in_package = split.rules_in_package,
                       .dropped_no_license = split.dropped_no_license,
                       .dropped_other_license = split.dropped_other_license};
  std::size_t bytes = 0;
  for (const SourcePiece& piece : split.pieces) bytes += piece.text.size();
  result.text.reserve(bytes);
  for (const SourcePiece& piece : split.pieces) {
    if (!piece.name.empty()) {
      if (excluded.contains(piece.name)) continue;
      ++result.kept_by_license[std::string(piece.licence)];
      result.kept.emplace_back(piece.name);
    }
    result.text.append(piece.text);
  }
  return result;
}

}  // namespace

FilteredRules licence_filter(std::string_view source, const std::vector<std::string>& excluded) {
  return assemble(split_source(source),
                  std::unordered_set<std::string_view>(excluded.begin(), excluded.end()));
}

std::optional<uint64_t> reported_line_number(std::string_view report) {
  std::optional<std::string_view> number_text;
  for_each_line(report, [&](std::string_view line) {
    constexpr std::string_view kMarker = "--> line:";
    constexpr std::string_view kLine = "line:";
    if (const std::string_view trimmed = trim_unicode_space(line); trimmed.starts_with(kMarker)) {
      number_text = trimmed.substr(kMarker.size());
    } else if (const std::size_t first = line.find(kLine); first != std::string_view::npos) {
      const std::string_view after = line.substr(first + kLine.size());
      number_text = after.substr(0, after.find(kLine));
    }
    return !number_text;
  });
  if (!number_text) return std::nullopt;
  const auto number = parse_line_number(*number_text);
  if (!number || *number == 0) return std::nullopt;
  return number;
}

Result<FilteredRules> compile_filter(std::string_view source, const RuleBudget& budget) {
  const SplitSource split = split_source(source);
  std::deque<std::string> excluded;                     // never moves a name it holds
  std::unordered_set<std::string_view> excluded_names;  // views of `excluded`'s names
  const YaraFootprint limits{.atoms = budget.max_atoms,
                             .compiled_bytes = budget.max_compiled_bytes};
  // What the attempts so far compiled, and what the last one did: the next costs no more, as
  // it compiles the same text with one more rule left out.
  uint64_t atoms_in_all = 0;
  uint64_t text_in_all = 0;
  YaraFootprint last_cost;
  uint64_t last_text = 0;
  for (uint64_t failures = 0;;) {
    FilteredRules filtered = assemble(split, excluded_names);
    if (failures > 0 && (atoms_in_all + last_cost.atoms > budget.max_atoms_in_all_attempts ||
                         text_in_all + last_text > budget.max_text_bytes_in_all_attempts)) {
      // Too many for rules of this size: each costs one more compile of them all.
      return fail("too many rules fail to compile");
    }
    auto compiler = YaraCompiler::create();
    if (!compiler) return fail(compiler.error());
    auto added = YaraCompiler::add_within(std::move(*compiler), filtered.text, "default", limits);
    if (!added) return fail(added.error());
    if (added->over_limits) {
      if (added->cost.atoms > limits.atoms) {
        return fail(
            "the kept rules have more than {} string atoms, too many to compile and scan "
            "with",
            limits.atoms);
      }
      return fail("the kept rules compile to more than {} bytes, too many to load",
                  limits.compiled_bytes);
    }
    last_cost = added->cost;
    last_text = filtered.text.size();
    atoms_in_all += last_cost.atoms;
    text_in_all += last_text;
    if (added->compiler) {
      if (added->compiler->automaton_states() > budget.max_automaton_states) {
        return fail("the kept rules make more than {} scan automaton states, too many to load",
                    budget.max_automaton_states);
      }
      const auto started = std::chrono::steady_clock::now();
      auto built = YaraCompiler::build(std::move(*added->compiler));
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - started);
      if (!built) return fail(built.error());
      if (took > budget.max_build_time) {
        return fail(
            "building the kept rules took {} ms, longer than the {} ms every signature "
            "load may take for them",
            took.count(), budget.max_build_time.count());
      }
      filtered.dropped_not_compiling = excluded.size();
      return filtered;
    }
    const std::string& report = added->report;
    ++failures;
    const auto line_number = reported_line_number(report);
    auto name = line_number ? last_rule_declared(filtered.text, *line_number) : std::nullopt;
    if (!name || excluded_names.contains(*name)) {
      return fail("the filtered rules do not compile: {}", report.substr(0, report.find('\n')));
    }
    excluded_names.insert(excluded.emplace_back(std::move(*name)));
    if (failures == kMaxCompileFailures) return fail("too many rules fail to compile");
  }
}

}  // namespace brackwen
