/*
 * Takes YARA rules from source text to matches: a compiler accepts source under a namespace, is
 * built into a rule set, and a scanner made from that set runs over buffers. Adding and building
 * take the compiler by move, so each step works on what the one before returned. The other tests
 * cover source that does not compile, refused includes and a scan that runs out of time.
 */
#include "scan/yara_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/matchers.h"

namespace brackwen {
namespace {

using ::brackwen::testing::HasError;
using ::brackwen::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::StartsWith;

// The checks are non-fatal because ASSERT macros need a function that returns void.
std::shared_ptr<const YaraRuleSet> build_rules(std::string_view source, std::string_view ns) {
  auto compiler = YaraCompiler::create();
  EXPECT_THAT(compiler, IsOk());
  auto added = YaraCompiler::add(std::move(*compiler), source, ns);
  EXPECT_THAT(added, IsOk());
  auto rules = YaraCompiler::build(std::move(*added));
  EXPECT_THAT(rules, IsOk());
  return *rules;
}

// The span only views the text, so the text has to outlive the scan.
std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text)); }

TEST(YaraEngineTest, ReportsPublicMatchesWithNamespaceAndTextMetadata) {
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
  )", "f0_core");
  // The private rule counts here, though it is never reported as a match.
  EXPECT_EQ(rules->rule_count(), 4u);
  auto scanner = YaraScanner::create(rules, std::chrono::seconds(30));
  ASSERT_THAT(scanner, IsOk());

  auto matches = yara_scan_bytes(*scanner, bytes_of("hay needle hay"));
  ASSERT_THAT(matches, IsOk());
  // tagged matches through hidden. Its first author wins over the later AUTHOR, and the numeric
  // license is not reported. Rules come in source order.
  EXPECT_THAT(*matches,
              ElementsAre(YaraMatch{.rule = "tagged", .name_space = "f0_core", .author = "Ada",
                                    .reference = "https://example.org/r"},
                          YaraMatch{.rule = "plain", .name_space = "f0_core"}));
  // The same scanner serves the next buffer on its own.
  EXPECT_THAT(yara_scan_bytes(*scanner, bytes_of("nothing")), IsOk());
  // No match is a success with an empty list, not an error.
  EXPECT_TRUE(yara_scan_bytes(*scanner, bytes_of("nothing"))->empty());
}

TEST(YaraEngineTest, FailedAddReportsTheFailingLineAndUsesTheCompilerUp) {
  auto compiler = YaraCompiler::create();
  ASSERT_THAT(compiler, IsOk());
  // The valid first rule does not save the add: one broken rule fails the whole source.
  auto added = YaraCompiler::add(std::move(*compiler), "rule ok { condition: true }\n"
                                 "rule broken { condition: nonsense_identifier }\n", "ns");
  EXPECT_THAT(added, HasError(StartsWith("line 2: ")));
}

TEST(YaraEngineTest, IncludesAreRefused) {
  auto compiler = YaraCompiler::create();
  ASSERT_THAT(compiler, IsOk());
  auto added = YaraCompiler::add(std::move(*compiler), "include \"/etc/hostname\"\n", "ns");
  // Only the start is compared, so the wording after the line number may change.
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
  )", "ns");
  auto scanner = YaraScanner::create(rules, std::chrono::seconds(1));
  ASSERT_THAT(scanner, IsOk());
  // 65536 squared is about 4.3 billion steps, and "i >= 0" keeps either loop from ending early.
  const std::string buffer(64 * 1024, 'x');
  EXPECT_THAT(yara_scan_bytes(*scanner, bytes_of(buffer)), HasError("yara scan timed out"));
}

}  // namespace
}  // namespace brackwen
