// The licence and compile filters that reduce a downloaded YARA rule package to the rules we may
// use and that compile.
//
// A rule is kept only when its own meta section names a licence that maps to one of seven
// accepted licences; the kept text as a whole must then compile with the scan engine's YARA
// compiler, and rules that break the compile are removed one at a time, by name, until it does.
// Rules are found line by line: a rule starts at a line that declares one (rule_name_on_line)
// and ends at a line that is "}" alone in the first column (white space may follow), unless that
// brace closes one of the rule's hex strings ("$a = {" ... "}"), as packages write long ones.
// An indented "}" never ends a rule. Text outside rules is kept as it is.
//
// Everything here is a pure function of its arguments: no state, no files; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brackwen {

struct FilteredRules {
  // Every line outside rules and every kept rule, in input order, each line byte for byte.
  std::string text;
  std::vector<std::string> kept;  // names of the kept rules, in order of appearance
  uint64_t rules_in_package = 0;  // complete rules in the input, kept or not
  uint64_t dropped_no_license = 0;
  uint64_t dropped_other_license = 0;
  std::map<std::string, uint64_t> kept_by_license;  // accepted licence -> kept rules, byte order
  uint64_t dropped_not_compiling = 0;               // names excluded by compile_filter
};

// The seven accepted licence names, as normalise_licence gives them.
inline constexpr std::string_view kAcceptedLicences[] = {
    "CC BY-SA 4.0", "CC BY 4.0", "DRL 1.1", "BSD-2-Clause", "BSD-3-Clause", "Apache-2.0", "MIT"};

// The name of the rule declared on `line` ("private global rule x_1 : tag {" declares "x_1"),
// or none.
std::optional<std::string_view> rule_name_on_line(std::string_view line);

// The value of the first meta line "`key` = value" in `rule_text` (the key case-sensitive, the
// value trimmed and stripped of every double quote at its start and end), or none.
std::optional<std::string_view> rule_meta_value(std::string_view rule_text, std::string_view key);

// The accepted licence that the licence value `value` names, or none.
std::optional<std::string_view> normalise_licence(std::string_view value);

// Whether more than `limit` lines of `source` declare a rule (rule_name_on_line), which bounds
// the number of rules it holds from above. Stops reading at the first declaration past `limit`.
bool declares_more_rules_than(std::string_view source, uint64_t limit);

// Splits `source` into rules and keeps those with an accepted licence whose name is not in
// `excluded`. Never fails.
FilteredRules licence_filter(std::string_view source, const std::vector<std::string>& excluded);

// What compiling a package's kept rules may cost, so that no package holds the update for long
// or takes much memory: neither this filter nor the signature load that follows an install
// (which compiles the installed rules again and builds them into a rule set). The figures are
// libyara's own (YaraFootprint); compile time and memory grow with them, faster than in
// proportion, and how much faster depends on the strings. The defaults leave the real package
// a wide margin: the kept rules of the 2024 YARA Forge core package have 19,352 strings,
// 29,665 atoms, 5.6 MB of compiled tables and 50,902 automaton states, and build in well under
// a second. For every package bench/rule_package_benchmark.cpp tries at and past the defaults,
// the whole rule step (filter, install and the signature load it causes) stays under 25 s and
// 320 MiB on a shared 8-core machine.
struct RuleBudget {
  // String atoms of all kept rules together.
  uint64_t max_atoms = 200'000;
  // The compiler's tables for all kept rules together (code, strings, regular expressions).
  uint64_t max_compiled_bytes = 64ull << 20;
  // States of the scan automaton of the kept rules; building the rule set takes a time that
  // grows faster than they do.
  uint64_t max_automaton_states = 150'000;
  // The kept rules are built into a rule set once, as every signature load will build them;
  // a build that takes longer is refused, since every load (every start) would take as long.
  // The only bound here that depends on the machine's speed.
  std::chrono::milliseconds max_build_time{15'000};
  // All compile attempts together (each rule that fails costs one more) may compile at most
  // this many atoms and bytes of rule text.
  uint64_t max_atoms_in_all_attempts = 4 * 200'000;
  uint64_t max_text_bytes_in_all_attempts = 128ull << 20;
};

// licence_filter, then compile checks: each failing compile excludes the rule the report points
// at and compiles the rest again, until the text compiles. Fails, with the message alone, with
// "the filtered rules do not compile: {first line of the report}" when the failing rule cannot
// be found or was excluded already, and with "too many rules fail to compile" on the 64th
// failure or when the next attempt could take the attempts past their budget. Rules past the
// budget are refused with a message naming the figure, as soon as a compile passes it: "the
// kept rules have more than {} string atoms, too many to compile and scan with", "the kept
// rules compile to more than {} bytes, too many to load"; once they compile, "the kept rules
// make more than {} scan automaton states, too many to load", and after the trial build
// "building the kept rules took {} ms, longer than the {} ms every signature load may take for
// them".
Result<FilteredRules> compile_filter(std::string_view source, const RuleBudget& budget = {});

// The source line number that a compile report names: from its first line that begins (after
// white space) with "--> line:" or contains "line:"; none when no line does or the number is
// not a positive decimal.
std::optional<uint64_t> reported_line_number(std::string_view report);

}  // namespace brackwen
