/*
 * Compiles rule texts and scans small buffers to pin down what the engine reports, counts and
 * refuses. A compiler is moved through every step: create() makes it, add() or add_within() takes
 * it and hands it back only on success, and build() turns it into the rule set that a scanner is
 * created from. A test that wants another try after a failed add therefore creates a new compiler.
 * The limit tests rely on exact counts, so the layout of the generated rule text matters as much
 * as its meaning.
 */
#include "yara/yara_engine.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/bytes.h"
#include "support/matchers.h"

namespace brackwen {
namespace {

using ::brackwen::testing::bytes_of;
using ::brackwen::testing::HasError;
using ::brackwen::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::StartsWith;

// gtest's ASSERT macros need a function that returns void, so the steps here use EXPECT and carry
// on. Pass only a source that compiles, because each result is dereferenced whatever the check
// said.
std::shared_ptr<const YaraRuleSet> build_rules(std::string_view source, std::string_view ns) {
  auto compiler = YaraCompiler::create();
  EXPECT_THAT(compiler, IsOk());
  auto added = YaraCompiler::add(std::move(*compiler), source, ns);
  EXPECT_THAT(added, IsOk());
  auto rules = YaraCompiler::build(std::move(*added));
  EXPECT_THAT(rules, IsOk());
  return *rules;
}

TEST(YaraEngineTest, ReportsPublicMatchesWithNamespaceAndTextMetadata) {
  // The private rule makes `tagged` match but is not reported itself. Metadata names are compared
  // without regard to case and the first one wins, so "Ada" stays the author.
  auto rules = build_rules(R"(
    private rule hidden { strings: $a = "needle" condition: $a }
    rule tagged {
      meta:
        Author = "Ada"
        license = 7
        AUTHOR = "second author is ignored"
        reference = "https://example.org/r"
      condition: hidden
    }
    rule plain { strings: $b = "needle" condition: $b }
    rule other { strings: $c = "absent" condition: $c }
  )",
                           "f0_core");
  // The private rule and the one that will not match are counted too.
  EXPECT_EQ(rules->rule_count(), 4u);
  auto scanner = YaraScanner::create(rules, std::chrono::seconds(30));
  ASSERT_THAT(scanner, IsOk());

  auto matches = yara_scan_bytes(*scanner, bytes_of("hay needle hay"));
  ASSERT_THAT(matches, IsOk());
  EXPECT_THAT(*matches, ElementsAre(YaraMatch{.rule = "tagged",
                                              .name_space = "f0_core",
                                              .author = "Ada",
                                              .reference = "https://example.org/r"},
                                    YaraMatch{.rule = "plain", .name_space = "f0_core"}));
  // The same scanner serves the next buffer on its own.
  EXPECT_THAT(yara_scan_bytes(*scanner, bytes_of("nothing")), IsOk());
  EXPECT_TRUE(yara_scan_bytes(*scanner, bytes_of("nothing"))->empty());
}

TEST(YaraEngineTest, FailedAddReportsTheFailingLineAndUsesTheCompilerUp) {
  auto compiler = YaraCompiler::create();
  ASSERT_THAT(compiler, IsOk());
  auto added = YaraCompiler::add(std::move(*compiler),
                                 "rule ok { condition: true }\n"
                                 "rule broken { condition: nonsense_identifier }\n",
                                 "ns");
  EXPECT_THAT(added, HasError(StartsWith("line 2: ")));
}

// `rules` rules named `prefix`{n} of `strings` strings each, "xor wide ascii" when `xor_strings`
// (512 atoms each).
std::string many_strings(int rules, int strings, bool xor_strings, std::string_view prefix = "r") {
  std::string text;
  for (int r = 0; r < rules; ++r) {
    text += fmt::format("rule {}{} {{\n  strings:\n", prefix, r);
    for (int s = 0; s < strings; ++s) {
      // The text depends on `r` and `s` alone, so strings differ within one call, while `prefix`
      // changes just the rule's name. A rule with one string takes six lines, a number the line
      // check below builds on.
      text += fmt::format("    $s{} = \"r{:04}s{:04}\"{}\n", s, r, s,
                          xor_strings ? " xor wide ascii" : "");
    }
    text += "  condition:\n    any of them\n}\n";
  }
  return text;
}

TEST(YaraEngineTest, AnAddWithinLimitsCountsWhatItCostsAndStopsReadingPastThem) {
  const YaraFootprint unlimited{.atoms = UINT64_MAX, .compiled_bytes = UINT64_MAX};
  auto compiler = YaraCompiler::create();
  ASSERT_THAT(compiler, IsOk());
  // This makes 3 * 4 = 12 plain strings of one atom each and one xor string of 512, so 13 strings
  // and 524 atoms. The prefix "x" keeps the last rule from being a second r0 in the same
  // namespace.
  auto added = YaraCompiler::add_within(std::move(*compiler),
                                        many_strings(3, 4, false) + many_strings(1, 1, true, "x"),
                                        "ns", unlimited);
  ASSERT_THAT(added, IsOk());
  ASSERT_TRUE(added->compiler.has_value()) << added->report;
  EXPECT_FALSE(added->over_limits);
  EXPECT_EQ(added->cost.strings, 13u);
  EXPECT_EQ(added->cost.atoms, 12u + 512u);
  // The compiler was empty before, so its whole footprint equals the cost of this one add.
  EXPECT_EQ(added->compiler->footprint().atoms, added->cost.atoms);
  EXPECT_GT(added->compiler->automaton_states(), 12u);
  EXPECT_THAT(YaraCompiler::build(std::move(*added->compiler)), IsOk());

  // A compile report as add() gives it, numbered as the whole source.
  compiler = YaraCompiler::create();
  added = YaraCompiler::add_within(
      std::move(*compiler), many_strings(100, 1, false) + "rule broken { condition: nonsense }\n",
      "ns", unlimited);
  ASSERT_THAT(added, IsOk());
  EXPECT_FALSE(added->compiler.has_value());
  EXPECT_FALSE(added->over_limits);
  EXPECT_THAT(added->report, StartsWith("line 601: "));

  // 2,000 rules of 10 xor strings would make 10,240,000 atoms; reading stops a few pieces past
  // the limit, and even a text that ends within the limit's reach is refused when past it.
  const std::string costly = many_strings(2'000, 10, true);
  compiler = YaraCompiler::create();
  added = YaraCompiler::add_within(std::move(*compiler), costly, "ns",
                                   {.atoms = 10'000, .compiled_bytes = UINT64_MAX});
  ASSERT_THAT(added, IsOk());
  EXPECT_TRUE(added->over_limits);
  EXPECT_FALSE(added->compiler.has_value());
  EXPECT_GT(added->cost.atoms, 10'000u);
  // The bound allows four pieces of text past the limit, with one xor string of 512 atoms per 40
  // bytes. A rule of ten such strings takes at least 432 bytes, about 43 per string, so the
  // estimate is slightly generous.
  EXPECT_LT(added->cost.atoms, 10'000u + 4 * YaraCompiler::kBoundedAddPieceBytes / 40 * 512);
  compiler = YaraCompiler::create();
  // Ten strings of 512 atoms make 5,120, one more than the limit.
  added = YaraCompiler::add_within(std::move(*compiler), many_strings(1, 10, true), "ns",
                                   {.atoms = 5'119, .compiled_bytes = UINT64_MAX});
  ASSERT_THAT(added, IsOk());
  EXPECT_TRUE(added->over_limits);
  compiler = YaraCompiler::create();
  // With atoms unlimited, only the compiled size can cause this refusal.
  added = YaraCompiler::add_within(std::move(*compiler), many_strings(100, 1, false), "ns",
                                   {.atoms = UINT64_MAX, .compiled_bytes = 1'000});
  ASSERT_THAT(added, IsOk());
  EXPECT_TRUE(added->over_limits);
}

TEST(YaraEngineTest, IncludesAreRefused) {
  auto compiler = YaraCompiler::create();
  ASSERT_THAT(compiler, IsOk());
  // The path usually exists on Linux, so the error comes from the include itself and not from a
  // missing file.
  auto added = YaraCompiler::add(std::move(*compiler), "include \"/etc/hostname\"\n", "ns");
  EXPECT_THAT(added, HasError(StartsWith("line 1: ")));
}

TEST(YaraEngineTest, ScanThatRunsPastTheTimeoutFails) {
  // Quadratic in the file's size: far more than a second for 64 KiB.
  auto rules = build_rules(R"(
    rule slow {
      condition:
        for all i in (0..filesize - 1) : (
          for all j in (0..filesize - 1) : (uint8(i) != uint8(j) + 1 or i >= 0))
    }
  )",
                           "ns");
  auto scanner = YaraScanner::create(rules, std::chrono::seconds(1));
  ASSERT_THAT(scanner, IsOk());
  // With 65,536 bytes the inner condition runs up to about 4.3 billion times. It is true for every
  // pair, so neither loop can end early on a false result.
  const std::string buffer(64 * 1024, 'x');
  EXPECT_THAT(yara_scan_bytes(*scanner, bytes_of(buffer)), HasError("yara scan timed out"));
}

}  // namespace
}  // namespace brackwen
