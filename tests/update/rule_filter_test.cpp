/*
 * Tests how YARA source is split into rules, filtered by licence and then reduced to what
 * compiles. The first tests take the small readers one at a time: rule name, meta value, licence
 * name, line number in a compiler report. The licence_filter tests then run whole sources through
 * the split, and the compile_filter tests add the loop that compiles, finds the rule at the
 * reported line, excludes it by name and tries again. Its limits on attempts, atoms, bytes and
 * time are set low through RuleBudget, so small sources reach them.
 */
#include "update/rule_filter.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/matchers.h"

namespace brackwen {
namespace {

using ::testing::ElementsAre;
using testing::HasError;
using ::testing::IsEmpty;
using testing::IsOk;

// The word "rule" is case-sensitive and may follow private and global in any number and order, but
// no other word. Unicode spaces separate words as ASCII ones do, and the name ends at a space or
// at the brace, so "rule Foo{" gives Foo. A line without a name after "rule" declares nothing.
TEST(RuleNameOnLine, FindsTheDeclaredName) {
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"rule Foo {\n", "Foo"},
      {"rule Foo{", "Foo"},
      {"private global rule x_1 : tag {", "x_1"},
      {"global private global rule G", "G"},
      {"\t rule\u00A0Spaced\u2003{\r\n", "Spaced"},
      {"rule", std::nullopt},
      {"rule {", std::nullopt},
      {"rules x", std::nullopt},
      {"// rule x", std::nullopt},
      {"Rule X", std::nullopt},
      {"private x rule y", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, name] : cases) EXPECT_EQ(rule_name_on_line(line), name) << line;
}

// The key must match whole and in case, so "license" passes over license_url and License and takes
// the third line, not the later "second". Spaces and repeated quotes come off both ends of the
// value. A trailing comment is not understood: the author value loses its opening quote but keeps
// the one after x, as that is no longer at the end.
TEST(RuleMetaValue, ReadsTheFirstMatchingLine) {
  const std::string_view rule =
      "rule a {\n"
      "  meta:\n"
      "    license_url = \"https://example.com\"\n"
      "    License = \"Other\"\n"
      "    license  =  \"\"MIT\"\"  \r\n"
      "    license = \"second\"\n"
      "    author=\"x\" // note\n"
      "}\n";
  EXPECT_EQ(rule_meta_value(rule, "license"), "MIT");
  EXPECT_EQ(rule_meta_value(rule, "License"), "Other");
  EXPECT_EQ(rule_meta_value(rule, "author"), "x\" // note");
  EXPECT_EQ(rule_meta_value(rule, "license_url"), "https://example.com");
  EXPECT_EQ(rule_meta_value(rule, "score"), std::nullopt);
}

// Known licences are found inside longer values and without regard to case, and spaces around the
// value do not matter. Spelling still does: "cc-by-4.0" with hyphens gives none, though "cc by
// 4.0" inside a sentence is found. A value that gives none here makes licence_filter count the
// rule under dropped_other_license.
TEST(NormaliseLicence, MapsByTheRowsInOrder) {
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"CC BY-SA 4.0", "CC BY-SA 4.0"},
      {"Creative Commons cc by 4.0 international", "CC BY 4.0"},
      {"cc-by-4.0", std::nullopt},
      {"Detection Rule License 1.1 https://github.com/Neo23x0/signature-base/blob/master/LICENSE",
       "DRL 1.1"},
      {"DRL-1.1", "DRL 1.1"},
      {"See license at https://github.com/volexity/threat-intel/blob/main/LICENSE.txt",
       "BSD-2-Clause"},
      {"BSD 2-Clause", "BSD-2-Clause"},
      {"bsd-3-clause", "BSD-3-Clause"},
      {"Apache-2.0", "Apache-2.0"},
      {"Apache License, Version 2.0", std::nullopt},
      {"  MIT\t", "MIT"},
      {"Limit License", "MIT"},
      {"MIT\" // comment", std::nullopt},
      {"Elastic License v2", std::nullopt},
      {"GPL", std::nullopt},
  };
  for (const auto& [value, licence] : cases) EXPECT_EQ(normalise_licence(value), licence) << value;
}

// A rule ends at a line that starts with a closing brace, trailing blanks allowed, unless that
// brace closes a hex string. KeptOneLiner has no such line, so it runs on to the end of Swallowed
// and the two count as one rule, licensed by the malpedia_license found in the second. Unfinished
// has no end, so its text goes and it is not counted.
TEST(LicenceFilter, SplitsRulesAndKeepsOnlyAcceptedLicences) {
  const std::string source =
      "import \"pe\"\n"
      "// header\n"
      "rule KeptMit {\n"
      "  meta:\n"
      "    license = MIT\n"
      "  condition:\n"
      "    true\n"
      "  }\n"  // indented: the rule goes on
      "} \r\n"
      "\n"
      "rule KeptOneLiner { condition: true }\n"
      "rule Swallowed {\n"
      "  meta:\n"
      "    malpedia_license = \"CC BY-SA 4.0\"\n"
      "  strings:\n"
      "    $hex = {\n"
      "      6A 5C\n"
      "}\n"  // closes the hex string, not the rule
      "  condition: $hex\n"
      "}\n"
      "rule BothLicences {\n"
      "  meta:\n"
      "    malpedia_license = \"CC BY-SA 4.0\"\n"
      "    license = \"MIT\"\n"
      "  condition: true\n"
      "}\n"
      "rule CapitalKey {\n"
      "  meta:\n"
      "    LICENSE = \"MIT\"\n"
      "  condition: true\n"
      "}\n"
      "rule OtherLicence {\n"
      "  meta:\n"
      "    license = \"Apache License, Version 2.0\"\n"
      "  condition: true\n"
      "}\n"
      "rule Excluded {\n"
      "  meta:\n"
      "    license = \"MIT\"\n"
      "  condition: true\n"
      "}\n"
      "// trailer\n"
      "rule Unfinished {\n"
      "  meta:\n"
      "    license = \"MIT\"\n";
  const FilteredRules filtered = licence_filter(source, {"Excluded"});
  EXPECT_EQ(filtered.text,
            "import \"pe\"\n"
            "// header\n"
            "rule KeptMit {\n"
            "  meta:\n"
            "    license = MIT\n"
            "  condition:\n"
            "    true\n"
            "  }\n"
            "} \r\n"
            "\n"
            "rule KeptOneLiner { condition: true }\n"
            "rule Swallowed {\n"
            "  meta:\n"
            "    malpedia_license = \"CC BY-SA 4.0\"\n"
            "  strings:\n"
            "    $hex = {\n"
            "      6A 5C\n"
            "}\n"
            "  condition: $hex\n"
            "}\n"
            "rule BothLicences {\n"
            "  meta:\n"
            "    malpedia_license = \"CC BY-SA 4.0\"\n"
            "    license = \"MIT\"\n"
            "  condition: true\n"
            "}\n"
            "// trailer\n");
  // Swallowed is missing here because its text belongs to KeptOneLiner.
  EXPECT_THAT(filtered.kept, ElementsAre("KeptMit", "KeptOneLiner", "BothLicences"));
  // The six are three kept, CapitalKey without a usable key, OtherLicence, and Excluded. An
  // excluded rule is in this total but in none of the drop counts, since licence_filter leaves
  // dropped_not_compiling at 0 and compile_filter fills it in.
  EXPECT_EQ(filtered.rules_in_package, 6u);
  EXPECT_EQ(filtered.dropped_no_license, 1u);
  EXPECT_EQ(filtered.dropped_other_license, 1u);
  EXPECT_EQ(filtered.dropped_not_compiling, 0u);
  // BothLicences counts as MIT: license wins over malpedia_license, even though it comes second in
  // the rule.
  EXPECT_EQ(filtered.kept_by_license,
            (std::map<std::string, uint64_t>{{"CC BY-SA 4.0", 1}, {"MIT", 2}}));
}

// Were one of the braces in the description or the comment taken for the start of a hex string,
// the closing brace of A would only end that string. A would then run on through B, and the kept
// list would hold A alone. The real hex string opens and closes on one line, so it leaves nothing
// open either.
TEST(LicenceFilter, BracesInTextStringsAndCommentsOpenNoHexString) {
  const std::string source =
      "rule A {\n"
      "  meta:\n"
      "    license = \"MIT\"\n"
      "    description = \"x = { \\\" = {\"\n"
      "    // y = {\n"
      "  strings:\n"
      "    $h = { 6A ?? [2-4] ( 5C | 5D ) }\n"
      "  condition: $h\n"
      "}\n"
      "rule B {\n"
      "  meta:\n"
      "    license = \"MIT\"\n"
      "  condition: true\n"
      "}\n";
  EXPECT_THAT(licence_filter(source, {}).kept, ElementsAre("A", "B"));
}

TEST(LicenceFilter, TextOutsideRulesStaysWhenEveryRuleGoes) {
  const FilteredRules filtered =
      licence_filter("import \"math\"\nrule a {\n condition: true\n}\nlast line", {});
  // The last line has no line feed and none is added. Losing the only rule is no error at this
  // level.
  EXPECT_EQ(filtered.text, "import \"math\"\nlast line");
  EXPECT_THAT(filtered.kept, IsEmpty());
  EXPECT_EQ(filtered.dropped_no_license, 1u);

  const FilteredRules empty = licence_filter("", {});
  EXPECT_EQ(empty.text, "");
  EXPECT_EQ(empty.rules_in_package, 0u);
}

TEST(ReportedLineNumber, ReadsTheFirstUsableReportLine) {
  const std::pair<std::string_view, std::optional<uint64_t>> cases[] = {
      {"line 40: syntax error\n  --> line:40:3", 40},
      {"summary\n--> line:12:5\n--> line:13:1", 12},
      {"  --> line: +7 :x", 7},
      {"error at line:9: then line:10", 9},
      {"error at line:9 then line:10", std::nullopt},
      {"at line:5", 5},
      {"summary only", std::nullopt},
      {"--> line:0:", std::nullopt},
      {"--> line:abc:", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [report, number] : cases)
    EXPECT_EQ(reported_line_number(report), number) << report;
}

// Six lines long, with the condition on the fifth. An undefined name as condition gives a rule
// that passes the licence filter and then fails to compile.
std::string mit_rule(std::string_view name, std::string_view condition) {
  return fmt::format("rule {} {{\n  meta:\n    license = \"MIT\"\n  condition:\n    {}\n}}\n", name,
                     condition);
}

TEST(CompileFilter, ExcludesFailingRulesByName) {
  const std::string source = mit_rule("Good", "true") + mit_rule("Foo", "true") +
                             mit_rule("Broken", "undefined_thing") + mit_rule("Foo", "false");
  auto filtered = compile_filter(source);
  ASSERT_THAT(filtered, IsOk());
  // Broken fails first; then the second Foo duplicates the first, and both leave the text.
  EXPECT_THAT(filtered->kept, ElementsAre("Good"));
  EXPECT_EQ(filtered->text, mit_rule("Good", "true"));
  // This counts excluded names, not rules: Broken and Foo make 2, although three rules left the
  // text. Kept plus dropped therefore need not add up to rules_in_package when names repeat.
  EXPECT_EQ(filtered->dropped_not_compiling, 2u);
  EXPECT_EQ(filtered->rules_in_package, 4u);  // excluded rules count as seen
}

TEST(CompileFilter, EmptySourceCompiles) {
  auto filtered = compile_filter("");
  ASSERT_THAT(filtered, IsOk());
  EXPECT_EQ(filtered->text, "");
  // No rules is a valid result here; it is the package install that refuses to go on with nothing
  // kept.
  EXPECT_EQ(filtered->rules_in_package, 0u);
}

TEST(CompileFilter, FailsWhenNoRuleCanBeBlamed) {
  EXPECT_THAT(compile_filter("import \"no_such_module\"\n" + mit_rule("Fine", "true")),
              HasError(::testing::StartsWith("the filtered rules do not compile: line 1: ")));
  // Includes are refused: the package cannot make the compiler read a local file.
  EXPECT_THAT(compile_filter("include \"/etc/hostname\"\n" + mit_rule("Fine", "true")),
              HasError(::testing::StartsWith("the filtered rules do not compile: line 1: ")));
}

std::string broken_rules(int count) {
  std::string source = mit_rule("Kept", "true");
  // The numbered names matter: rules are excluded by name, so rules sharing one name would leave
  // together in a single attempt.
  for (int i = 0; i < count; ++i) source += mit_rule(fmt::format("Broken{}", i), "nothing_here");
  return source;
}

TEST(CompileFilter, RescuesSixtyThreeRulesAndGivesUpAtTheSixtyFourth) {
  // One failing rule is found per compile, so 63 of them take 63 failed attempts and a 64th that
  // succeeds.
  auto rescued = compile_filter(broken_rules(63));
  ASSERT_THAT(rescued, IsOk());
  EXPECT_THAT(rescued->kept, ElementsAre("Kept"));
  EXPECT_EQ(rescued->dropped_not_compiling, 63u);

  EXPECT_THAT(compile_filter(broken_rules(64)), HasError("too many rules fail to compile"));
}

// A rule under the MIT licence with `strings` strings of `modifiers`, all named in its condition.
std::string rule_with_strings(std::string_view name, int strings, std::string_view modifiers = "",
                              std::string_view condition = "any of them") {
  std::string text = fmt::format("rule {} {{\n  meta:\n    license = \"MIT\"\n  strings:\n", name);
  // The rule's name and a four-digit number, as in "Ten_0003", make the strings distinct, and a
  // plain one counts as one atom in the budget tests below.
  for (int i = 0; i < strings; ++i)
    text += fmt::format("    $s{} = \"{}_{:04}\"{}\n", i, name, i, modifiers);
  return text + fmt::format("  condition:\n    {}\n}}\n", condition);
}

// Each case sets one limit and leaves the others at their defaults, so the message shows which one
// stopped it. An xor string is searched for under 256 keys, and wide with ascii doubles that to
// 512, one over the limit of 511. A limit is itself allowed: ten atoms pass a limit of ten. The
// build time limit is negative because a measured time, even zero, is above it.
TEST(CompileFilter, RefusesRulesPastItsBudget) {
  const std::string ten = rule_with_strings("Ten", 10);
  const struct {
    std::string what;
    std::string source;
    RuleBudget budget;
    std::optional<::testing::Matcher<std::string>> error;  // none: the rules pass
  } cases[] = {
      {"atoms at the limit", ten, {.max_atoms = 10}, std::nullopt},
      {"one atom more",
       ten + rule_with_strings("One", 1),
       {.max_atoms = 10},
       "the kept rules have more than 10 string atoms, too many to compile and scan with"},
      {"an xor string makes 512",
       rule_with_strings("Xor", 1, " xor wide ascii"),
       {.max_atoms = 511},
       "the kept rules have more than 511 string atoms, too many to compile and scan with"},
      {"a rule left out for its licence costs nothing",
       ten + "rule Gpl {\n  meta:\n    license = \"GPL\"\n  strings:\n    $a = \"a\" xor\n"
             "  condition:\n    $a\n}\n",
       {.max_atoms = 10},
       std::nullopt},
      {"compiled tables",
       ten,
       {.max_compiled_bytes = 1'000},
       "the kept rules compile to more than 1000 bytes, too many to load"},
      {"automaton states",
       ten,
       {.max_automaton_states = 2},
       "the kept rules make more than 2 scan automaton states, too many to load"},
      {"build time",
       ten,
       {.max_build_time = std::chrono::milliseconds(-1)},
       ::testing::StartsWith("building the kept rules took ")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto filtered = compile_filter(c.source, c.budget);
    if (c.error) {
      EXPECT_THAT(filtered, HasError(*c.error));
    } else {
      EXPECT_THAT(filtered, IsOk());
    }
  }
}

TEST(CompileFilter, EachFailingRuleCostsACompileOfTheRestWithinTheBudget) {
  // Ten atoms a compile, the failing rules adding none: after the first, as many compiles as
  // the budget has room for, each costing what the last did.
  std::string source = rule_with_strings("Kept", 10);
  for (int i = 0; i < 5; ++i)
    source += rule_with_strings(fmt::format("Broken{}", i), 0, "", "nothing_here");
  // Five failed compiles and the one that succeeds cost ten atoms each, 60 in all. With 59 there
  // is no room for the sixth.
  auto rescued = compile_filter(source, {.max_atoms_in_all_attempts = 60});
  ASSERT_THAT(rescued, IsOk());
  EXPECT_EQ(rescued->dropped_not_compiling, 5u);
  EXPECT_THAT(compile_filter(source, {.max_atoms_in_all_attempts = 59}),
              HasError("too many rules fail to compile"));
  // Six compiles would read Kept six times and the failing rules 5 + 4 + 3 + 2 + 1 = 15 times.
  // Twice the source covers only two and ten, so the byte budget ends the rescue first.
  EXPECT_THAT(compile_filter(source, {.max_text_bytes_in_all_attempts = source.size() * 2}),
              HasError("too many rules fail to compile"));
}

}  // namespace
}  // namespace brackwen
