// The rule filter on the real YARA Forge core package of 2024: its counts, the time the whole
// filter takes (licence pass plus compile loop), and one plain compile of the kept rules for
// comparison (the filter should stay under three times that compile).
// Argument (optional): the package ZIP (default: the shared data copy).
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "platform/files.h"
#include "update/package_archive.h"
#include "update/rule_filter.h"
#include "yara/yara_engine.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The best of `runs` timings of `work`, in seconds.
template <typename Work>
double best_of(int runs, Work work) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    best = std::min(best, seconds_since(start));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brackwen;
  const std::filesystem::path package =
      argc > 1 ? argv[1] : "/work/shared/data/yara-forge-core-2024/yara-forge-rules-core.zip";
  auto bytes = read_file(package);
  if (!bytes) {
    std::fprintf(stderr, "reading %s: %s\n", package.c_str(), bytes.error().full_text().c_str());
    return 1;
  }
  auto text =
      read_first_text_entry(*bytes, ".yar", std::size_t{256} << 20, package.filename().string());
  if (!text || !*text) {
    std::fprintf(stderr, "no rule text in %s\n", package.c_str());
    return 1;
  }
  const std::string& source = **text;

  Result<FilteredRules> filtered = fail("not run");
  constexpr int kRuns = 3;
  const double filter_seconds = best_of(kRuns, [&] { filtered = compile_filter(source); });
  if (!filtered) {
    std::fprintf(stderr, "filter failed: %s\n", filtered.error().full_text().c_str());
    return 1;
  }
  const double licence_seconds = best_of(kRuns, [&] { (void)licence_filter(source, {}); });
  const double compile_seconds = best_of(kRuns, [&] {
    auto compiler = YaraCompiler::create();
    if (compiler)
      ignore_error(YaraCompiler::add(std::move(*compiler), filtered->text, "default"),
                   "only its time is measured");
  });

  fmt::print("package            {} ({} bytes of rule text)\n", package.string(), source.size());
  fmt::print("rules in package   {}\n", filtered->rules_in_package);
  fmt::print("kept               {}\n", filtered->kept.size());
  for (const auto& [licence, count] : filtered->kept_by_license) {
    fmt::print("  {:<16} {}\n", licence, count);
  }
  fmt::print("no licence         {}\n", filtered->dropped_no_license);
  fmt::print("other licence      {}\n", filtered->dropped_other_license);
  fmt::print("not compiling      {}\n", filtered->dropped_not_compiling);
  fmt::print("licence pass       {:.3f} s\n", licence_seconds);
  fmt::print("whole filter       {:.3f} s (licence passes and compiles, best of {})\n",
             filter_seconds, kRuns);
  fmt::print("plain compile      {:.3f} s (the kept rules once, best of {})\n", compile_seconds,
             kRuns);
  fmt::print("filter / compile   {:.2f} (target: under 3)\n", filter_seconds / compile_seconds);

  // What the kept rules cost in the figures the filter's budget bounds (rule_filter.h).
  auto compiler = YaraCompiler::create();
  if (compiler) compiler = YaraCompiler::add(std::move(*compiler), filtered->text, "default");
  if (!compiler) {
    std::fprintf(stderr, "kept rules: %s\n", compiler.error().full_text().c_str());
    return 1;
  }
  const YaraFootprint cost = compiler->footprint();
  std::size_t most_marks = 0;
  for (std::size_t at = 0; at < filtered->text.size();) {
    std::size_t end = filtered->text.find("\n}", at);
    end = end == std::string::npos ? filtered->text.size() : end + 2;
    most_marks = std::max<std::size_t>(
        most_marks, std::count(filtered->text.begin() + at, filtered->text.begin() + end, '$'));
    at = end;
  }
  fmt::print(
      "kept rules cost    {} strings, {} atoms, {} compiled bytes, {} automaton states, "
      "at most {} \"$\" in a rule\n",
      cost.strings, cost.atoms, cost.compiled_bytes, compiler->automaton_states(), most_marks);
  return 0;
}
