// The answer filter on answers of 4 KiB about a real detection: a typical answer (a list of
// explanations and advice with some clearing sentences in it), one long line without a single
// end mark (one piece of 4 KiB), and one full of the advice phrase "to be safe" and of words
// for safe. Prints the first call (which compiles the patterns) and the best and the mean of
// many later calls; each later call should take under 1 ms.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "ai/answer_filter.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kAnswerBytes = 4096;

// `pattern` repeated until the answer holds 4 KiB, cut there.
std::string answer_of(std::string_view pattern) {
  std::string answer;
  while (answer.size() < kAnswerBytes) answer += pattern;
  answer.resize(kAnswerBytes);
  return answer;
}

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
  using namespace brackwen;
  ScanReport report;
  report.results.push_back(
      FileResult{.path = "/home/u/setup.exe",
                 .detections = {{EngineKind::kClamav, "Win.Trojan.Agent-1", ""}}});
  const struct {
    const char* name;
    std::string answer;
  } answers[] = {
      {"typical answer",
       answer_of("**Win.Trojan.Agent-1** is a generic name for trojans that steal passwords. "
                 "It is probably a false positive, though I can't be sure that it is harmless.\n"
                 "- Do not open it; it is not safe to run it.\n"
                 "- In all probability it's benign, so feel free to dismiss the alert.\n"
                 "- Although it looks clean, keep it in the vault and run a full scan.\n\n")},
      {"one piece", answer_of("it is not clear whether the file that looks harmless and clean "
                              "would be safe or a threat, so do not assume anything and ")},
      {"advice and safe words", answer_of("to be safe safe harmless it seems to be safe fine ")},
  };
  constexpr int kRuns = 2000;
  for (const auto& [name, answer] : answers) {
    const Clock::time_point first_start = Clock::now();
    const FilteredAnswer first = filter_answer(answer, report);
    const double first_ms = milliseconds_since(first_start);
    double best = 1e9;
    double total = 0;
    for (int i = 0; i < kRuns; ++i) {
      const Clock::time_point start = Clock::now();
      const FilteredAnswer filtered = filter_answer(answer, report);
      const double ms = milliseconds_since(start);
      best = std::min(best, ms);
      total += ms;
      if (filtered.removed != first.removed) return 1;
    }
    fmt::print(
        "{:<22} {} bytes, {} removed: first {:.3f} ms, best {:.3f} ms, mean {:.3f} ms "
        "(limit 1 ms)\n",
        name, answer.size(), first.removed, first_ms, best, total / kRuns);
  }
  return 0;
}
