// The outside text around the local model and the updater: the input is read as a model
// catalog (JSON), as a model's answer about a detection, and as the ClamAV updater's output.
// The answer filter must pass an answer unchanged when it removes nothing or when the report
// holds only test signatures, and filtering must be deterministic; the updater's tail and log
// keep at most their limits of lines, and the classification never fails to give a summary
// for a failed run.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ai/answer_filter.h"
#include "ai/model_catalog.h"
#include "fuzz_check.h"
#include "update/updater_outcome.h"

namespace {

brackwen::ScanReport report_naming(std::string name) {
  brackwen::ScanReport report;
  brackwen::FileResult result;
  result.path = "/home/u/file.exe";
  result.detections.push_back({brackwen::EngineKind::kHashList, std::move(name), "main.hdb"});
  report.results.push_back(std::move(result));
  report.infected = 1;
  return report;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace brackwen;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto catalog = parse_catalog_json(text);
  const auto catalog_again = parse_catalog_json(text);
  FUZZ_CHECK(catalog.has_value() == catalog_again.has_value());

  static const ScanReport real = report_naming("Win.Trojan.Agent-1");
  static const ScanReport test_only = report_naming("Eicar-Signature");
  const FilteredAnswer filtered = filter_answer(text, real);
  FUZZ_CHECK(filter_answer(text, real).text == filtered.text);
  if (filtered.removed == 0) FUZZ_CHECK(filtered.text == text);
  const FilteredAnswer test_answer = filter_answer(text, test_only);
  FUZZ_CHECK(test_answer.removed == 0 && test_answer.text == text);

  // Each line of the input is offered both as a standard-output and as an error-output line.
  UpdaterOutput output;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    const std::size_t end = std::min(text.find('\n', begin), text.size());
    std::string_view raw = text.substr(begin, end - begin);
    if (auto line = counting_output_line(raw)) output.add_output_line(*line);
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    if (auto line = counting_error_line(raw)) output.add_error_line(*line);
    begin = end + 1;
  }
  FUZZ_CHECK(output.output_tail.size() <= kUpdaterTailLines);
  FUZZ_CHECK(output.errors.recent.lines().size() <= kLogLines);
  for (const ExitStatus status :
       {ExitStatus{false, 0}, ExitStatus{false, 1}, ExitStatus{false, 2}, ExitStatus{true, 9}}) {
    const UpdaterVerdict verdict = classify_updater_run(status, output);
    FUZZ_CHECK(verdict == classify_updater_run(status, output));
    if (status.code > 1 || status.signaled) {
      FUZZ_CHECK(verdict.outcome == UpdateOutcome::kFailed);
      FUZZ_CHECK(verdict.summary.starts_with("updater exited with"));
    }
  }
  return 0;
}
