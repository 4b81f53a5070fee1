#include "ai/explain_prompt.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace brackwen {
namespace {

TEST(ExplainPromptTest, UserMessageFencesTheDetectionsOfTheListedFiles) {
  ScanReport report;
  report.files_scanned = 1;
  report.infected = 1;
  report.results.push_back(FileResult{.path = "/tmp/clean", .error = "unreadable"});
  report.results.push_back(
      FileResult{.path = "/tmp/a \"b\"\\c",
                 .size = 68,
                 .sha256 = "ab",
                 .detections = {{EngineKind::kClamavBody, "Eicar-Test-Signature", "main.ndb"}}});
  report.results.push_back(
      FileResult{.path = "/tmp/second", .detections = {{EngineKind::kYara, "R", ""}}});
  EXPECT_EQ(build_explain_prompt(report, 1),
            "Scan result JSON:\n"
            "```json\n"
            "{\n"
            "  \"files_scanned\": 1,\n"
            "  \"infected\": 1,\n"
            "  \"detections\": [\n"
            "    {\n"
            "      \"path\": \"/tmp/a \\\"b\\\"\\\\c\",\n"
            "      \"size\": 68,\n"
            "      \"sha256\": \"ab\",\n"
            "      \"detections\": [\n"
            "        {\n"
            "          \"engine\": \"clamav-body\",\n"
            "          \"name\": \"Eicar-Test-Signature\"\n"
            "        }\n"
            "      ]\n"
            "    }\n"
            "  ]\n"
            "}\n"
            "```\n"
            "Explain these detections.");
}

TEST(ExplainPromptTest, ThinkBlocksAreCutUpToTheLastClose) {
  const struct {
    const char* answer;
    const char* kept;
  } cases[] = {{"<think>a</think>\n\nThe answer.", "The answer."},
               {"<think>a</think>x<think>b</think> Second. ", "Second."},
               {"<think>never closed\n", "<think>never closed"},
               {"\u00a0Plain.\u2003", "Plain."}};
  for (const auto& c : cases) EXPECT_EQ(strip_think_block(c.answer), c.kept) << c.answer;
}

TEST(ExplainPromptTest, ChatBodyAsksForOneReplyWithoutThinking) {
  EXPECT_EQ(to_compact_json(chat_request_body("m:1", "sys", "user")),
            R"({"model":"m:1","stream":false,"think":false,)"
            R"("options":{"temperature":0.2,"num_predict":400,"num_ctx":4096},)"
            R"("messages":[{"role":"system","content":"sys"},)"
            R"({"role":"user","content":"user\n/no_think"}]})");
  EXPECT_EQ(kExplainSystemPrompt.size(), 744u);
  EXPECT_EQ(kAdviceBanner.size(), 114u);
}

}  // namespace
}  // namespace brackwen
