#include "yara/rule_folders.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/files.h"
#include "support/temp_dir.h"
#include "yara/saved_rule_set.h"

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
  const auto broken =
      dir.write("rules/b.yar", "rule ok { condition: true }\nrule bad { condition: }\n");
  const auto spaced = dir.write("rules/sub/My Rules.yara",
                                "rule same { strings: $x = \"probe\" condition: $x }\n"
                                "private rule helper { condition: true }");
  dir.write("rules/upper.YAR", "rule upper { condition: true }");
  dir.write("rules/.yar", "rule dotted { condition: true }");
  const auto single =
      dir.write("single.rules", "rule lone { strings: $x = \"probe\" condition: $x }");

  YaraRules rules = compile_rule_folders({dir / "rules", single, dir / "missing"});

  EXPECT_THAT(rules.files, ElementsAre(a, spaced, single));
  ASSERT_EQ(rules.skipped.size(), 1u);
  EXPECT_EQ(rules.skipped[0].first, broken);
  EXPECT_THAT(rules.skipped[0].second, StartsWith("line 2: "));
  EXPECT_EQ(rules.skipped[0].second.find('\n'), std::string::npos);
  EXPECT_EQ(rules.rule_count, 4u);
  // Positions count every gathered file, the skipped one included.
  EXPECT_THAT(namespaces_matching(rules, "a probe"),
              ElementsAre("f0_a.same", "f2_My_Rules.same", "f3_single.lone"));
}

TEST(RuleFoldersTest, EmptyOrUnreadableInputGivesNoRuleSet) {
  TempDir dir;
  std::filesystem::create_directories(dir / "empty");
  const auto not_text =
      dir.write("bad/latin1.yar", "rule r { meta: a = \"\xff\" condition: true }");
  YaraRules rules = compile_rule_folders({dir / "empty", dir / "bad"});
  EXPECT_TRUE(rules.files.empty());
  EXPECT_EQ(rules.rules, nullptr);
  EXPECT_EQ(rules.rule_count, 0u);
  EXPECT_THAT(rules.skipped, ElementsAre(Pair(not_text, "the file is not valid UTF-8 text")));
}

std::vector<std::string> saved_sets(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

// Rewrites `file` with other contents of the same size and modification time, so that only a
// compile (not the saved set) would see the change.
void rewrite_keeping_fingerprint(const std::filesystem::path& file, std::string contents) {
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  contents.resize(static_cast<size_t>(before.st_size), ' ');
  ASSERT_TRUE(write_file(file, contents).has_value());
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// A start with unchanged rule files takes the saved set and compiles nothing; a damaged saved
// set is refused and rebuilt, and a changed rule file gives a new set in place of the stale one.
TEST(RuleFoldersTest, SavedSetIsUsedOnlyWhileItIsIntactAndCurrent) {
  TempDir dir;
  const auto rules_file =
      dir.write("rules/a.yar", "rule first { strings: $x = \"probe\" condition: $x }");
  dir.write("rules/broken.yar", "rule bad { condition: }");
  const auto saved = dir / "index";

  const YaraRules compiled = compile_rule_folders({dir / "rules"}, saved);
  ASSERT_EQ(saved_sets(saved).size(), 1u);
  const std::string name = saved_sets(saved)[0];
  EXPECT_THAT(name, StartsWith("yara-"));

  // The saved set answers even though the text on disk no longer compiles to it.
  rewrite_keeping_fingerprint(rules_file, "rule other { condition: true }");
  const YaraRules restored = compile_rule_folders({dir / "rules"}, saved);
  EXPECT_EQ(restored.files, compiled.files);
  EXPECT_EQ(restored.skipped, compiled.skipped);
  EXPECT_EQ(restored.rule_count, 1u);
  EXPECT_THAT(namespaces_matching(restored, "a probe"), ElementsAre("f0_a.first"));
  EXPECT_TRUE(namespaces_matching(restored, "nothing").empty());

  // Damaged: one byte flipped in the saved rules, or the file cut short.
  for (const bool cut : {false, true}) {
    auto bytes = read_file(saved / name);
    ASSERT_TRUE(bytes.has_value());
    if (cut) {
      bytes->resize(bytes->size() / 2);
    } else {
      (*bytes)[bytes->size() - 40] ^= 0x20;
    }
    ASSERT_TRUE(write_file(saved / name, *bytes).has_value());
    const YaraRules rebuilt = compile_rule_folders({dir / "rules"}, saved);
    EXPECT_THAT(namespaces_matching(rebuilt, "nothing"), ElementsAre("f0_a.other")) << cut;
    EXPECT_THAT(saved_sets(saved), ElementsAre(name));
    EXPECT_THAT(compile_rule_folders({dir / "rules"}, saved).rule_count, 1u);
  }

  // Stale: a changed file gives a set of its own and the old one goes.
  dir.write("rules/a.yar", "rule changed { condition: true }\nrule more { condition: true }");
  const YaraRules changed = compile_rule_folders({dir / "rules"}, saved);
  EXPECT_EQ(changed.rule_count, 2u);
  ASSERT_EQ(saved_sets(saved).size(), 1u);
  EXPECT_NE(saved_sets(saved)[0], name);
}

// A saved set of several pieces (its rules hold megabytes of strings) is taken whole when every
// piece is intact, and refused for damage in any of them, the first or a later one, also where
// libyara would not notice it (inside a string of a rule).
TEST(RuleFoldersTest, SavedSetOfManyPiecesIsCheckedInEachPiece) {
  TempDir dir;
  std::string text;
  std::string literal(1000, 'a');
  uint32_t seed = 7;
  for (int rule = 0; rule < 2; ++rule) {
    text += fmt::format("rule many{} {{ strings:\n", rule);
    for (int i = 0; i < 2500; ++i) {
      for (char& c : literal) c = static_cast<char>('a' + (seed = seed * 1103515245 + 12345) % 26);
      text += fmt::format("  $s{} = \"{}\"\n", i, literal);
    }
    text += "  condition: any of them }\n";
  }
  const auto rules_file = dir.write("rules/many.yar", text);
  const auto saved = dir / "index";
  ASSERT_EQ(compile_rule_folders({dir / "rules"}, saved).rule_count, 2u);
  const std::string name = saved_sets(saved)[0];
  auto intact = read_file(saved / name);
  ASSERT_TRUE(intact.has_value());
  ASSERT_GT(intact->size(), 5u << 20);

  rewrite_keeping_fingerprint(rules_file, "rule other { condition: true }");
  EXPECT_EQ(compile_rule_folders({dir / "rules"}, saved).rule_count, 2u);
  const size_t in_late_string = intact->rfind(literal);
  ASSERT_GT(in_late_string, 4u << 20);
  for (const size_t at : {size_t{200}, in_late_string + 500, intact->size() - 40}) {
    std::string damaged = *intact;
    damaged[at] ^= 0x20;
    ASSERT_TRUE(write_file(saved / name, damaged).has_value());
    EXPECT_EQ(compile_rule_folders({dir / "rules"}, saved).rule_count, 1u) << at;
    ASSERT_TRUE(write_file(saved / name, *intact).has_value());
  }
}

}  // namespace
}  // namespace brackwen
