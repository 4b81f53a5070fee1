/*
 * Builds small trees of YARA rules in a temporary folder, compiles them together and checks which
 * files are taken and which are skipped with a reason. A helper then scans a short text with the
 * compiled set, which shows the namespace each matching rule was put in. One bad file costs only
 * its own rules; when no file is usable there is no rule set at all.
 */
#include "scan/rule_folders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace brackwen {
namespace {

using ::brackwen::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::StartsWith;

std::vector<std::string> namespaces_matching(const YaraRules& rules, std::string_view bytes) {
  auto scanner = YaraScanner::create(rules.rules, std::chrono::seconds(30));
  auto matches = yara_scan_bytes(*scanner, std::as_bytes(std::span(bytes)));
  std::vector<std::string> names;
  for (const auto& match : *matches) names.push_back(match.name_space + "." + match.rule);
  return names;
}

TEST(RuleFoldersTest, CompilesEachFileIntoItsOwnNamespaceAndSkipsBrokenOnes) {
  TempDir dir;
  const auto a = dir.write("rules/a.yar", "rule same { strings: $x = \"probe\" condition: $x }");
  const auto broken = dir.write("rules/b.yar", "rule ok { condition: true }\nrule bad { condition: }\n");
  const auto spaced = dir.write("rules/sub/My Rules.yara",
                                "rule same { strings: $x = \"probe\" condition: $x }\n"
                                "private rule helper { condition: true }");
  // Neither this upper-case extension nor the bare ".yar" below is gathered: they appear in no
  // list and use up no position.
  dir.write("rules/upper.YAR", "rule upper { condition: true }");
  dir.write("rules/.yar", "rule dotted { condition: true }");
  const auto single = dir.write("single.rules", "rule lone { strings: $x = \"probe\" condition: $x }");

  YaraRules rules = compile_rule_folders({dir / "rules", single, dir / "missing"});

  EXPECT_THAT(rules.files, ElementsAre(a, spaced, single));
  ASSERT_EQ(rules.skipped.size(), 1u);
  EXPECT_EQ(rules.skipped[0].first, broken);
  EXPECT_THAT(rules.skipped[0].second, StartsWith("line 2: "));
  EXPECT_EQ(rules.skipped[0].second.find('\n'), std::string::npos);
  // Two rules named "same", "lone" and the private "helper" make four; YARA does not report
  // private rules as matches, so only three names follow.
  EXPECT_EQ(rules.rule_count, 4u);
  // Positions count every gathered file, the skipped one included.
  EXPECT_THAT(namespaces_matching(rules, "a probe"),
              ElementsAre("f0_a.same", "f2_My_Rules.same", "f3_single.lone"));
}

TEST(RuleFoldersTest, EmptyOrUnreadableInputGivesNoRuleSet) {
  TempDir dir;
  std::filesystem::create_directories(dir / "empty");
  const auto not_text = dir.write("bad/latin1.yar", "rule r { meta: a = \"\xff\" condition: true }");
  YaraRules rules = compile_rule_folders({dir / "empty", dir / "bad"});
  EXPECT_TRUE(rules.files.empty());
  EXPECT_EQ(rules.rules, nullptr);
  EXPECT_EQ(rules.rule_count, 0u);
  EXPECT_THAT(rules.skipped, ElementsAre(Pair(not_text, "the file is not valid UTF-8 text")));
}

}  // namespace
}  // namespace brackwen
