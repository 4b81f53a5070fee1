// The whole rule step of an update, seen from outside: for each package, a brackwen-test-shell
// over a fresh data folder runs its start-up update against a loopback release host that
// offers the package (the ClamAV step finds no updater), and update_status is polled every
// 500 ms until the job, with the signature load it causes, is over. Prints, per package, the
// job's wall time, the shell's peak resident memory (VmHWM), the YARA rules line of the log and
// the load average. The packages: the real 2024 core package, then generated ones shaped to
// cost as much as the filter's budget lets through, or far more.
// Arguments (optional): the test shell (default: beside this benchmark), a regular expression
// that picks packages by name (default: all).
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/json.h"
#include "load_average.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/loopback_http_server.h"
#include "test_shell_client.h"
#include "update/zip_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace brackwen;
using brackwen::bench::load_average;
using brackwen::bench::run_startup_update;
using brackwen::bench::StartupUpdate;

// `rules` rules under the MIT licence, each with `strings` strings that `string(rule, index)`
// writes (the value and its modifiers), all named in the condition; the last `failing` rules
// name an undefined identifier as well and do not compile.
std::string rule_text(int rules, int strings, int failing,
                      const std::function<std::string(int, int)>& string) {
  std::string text;
  for (int r = 0; r < rules; ++r) {
    text += fmt::format("rule generated_{} {{\n  meta:\n    license = \"MIT\"\n  strings:\n", r);
    for (int s = 0; s < strings; ++s) text += fmt::format("    $s{} = {}\n", s, string(r, s));
    text += r >= rules - failing ? "  condition:\n    any of them and undefined_name\n}\n\n"
                                 : "  condition:\n    any of them\n}\n\n";
  }
  return text;
}

std::string random_word(std::mt19937_64& random, int length) {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string word;
  for (int i = 0; i < length; ++i) word += kLetters[random() % kLetters.size()];
  return word;
}

struct Package {
  std::string name;
  std::function<std::string()> rules;  // its rule file; none: the real package, as it is
};

std::vector<Package> packages() {
  auto random = std::make_shared<std::mt19937_64>(7);
  const auto quoted = [random](std::string modifiers) {
    return [random, modifiers](int, int) {
      return fmt::format("\"{}\"{}", random_word(*random, 16), modifiers);
    };
  };
  return {
      {"the 2024 YARA Forge core package", nullptr},
      {"49,993 rules of 30 strings, the last 3 failing (43 MB)",
       [] {
         return rule_text(49'993, 30, 3, [](int rule, int string) {
           return fmt::format("\"m{:05}s{:02} gen\"", rule, string);
         });
       }},
      {"4 rules of 30 xor wide ascii strings",
       [quoted] { return rule_text(4, 30, 0, quoted(" xor wide ascii")); }},
      {"7 rules of 30 xor wide ascii strings",
       [quoted] { return rule_text(7, 30, 0, quoted(" xor wide ascii")); }},
      {"14 rules of 30 xor wide ascii strings",
       [quoted] { return rule_text(14, 30, 0, quoted(" xor wide ascii")); }},
      {"500 rules of 30 nocase wide ascii strings",
       [quoted] { return rule_text(500, 30, 0, quoted(" nocase wide ascii")); }},
      {"650 rules of 30 nocase wide ascii strings",
       [quoted] { return rule_text(650, 30, 0, quoted(" nocase wide ascii")); }},
      {"1,000 rules of 30 nocase wide ascii strings",
       [quoted] { return rule_text(1'000, 30, 0, quoted(" nocase wide ascii")); }},
      {"2,000 rules of 30 random strings",
       [quoted] { return rule_text(2'000, 30, 0, quoted("")); }},
      {"6,000 rules of 30 random strings",
       [quoted] { return rule_text(6'000, 30, 0, quoted("")); }},
      {"2,000 rules of 30 random strings, the last 20 failing",
       [quoted] { return rule_text(2'000, 30, 20, quoted("")); }},
      {"6,500 rules of 30 random strings, the last 10 failing",
       [quoted] { return rule_text(6'500, 30, 10, quoted("")); }},
      {"50,000 rules of one random string",
       [quoted] { return rule_text(50'000, 1, 0, quoted("")); }},
      {"50,000 rules of one string and a condition of 1,000 bytes (53 MB)",
       [] {
         std::string text;
         for (int r = 0; r < 50'000; ++r) {
           text += fmt::format(
               "rule generated_{} {{\n  meta:\n    license = \"MIT\"\n  strings:\n    $a = "
               "\"g{:05}\"\n  condition:\n    $a",
               r, r);
           for (int i = 0; i < 70; ++i) text += fmt::format(" and #a < {}", 1000 + i);
           text += "\n}\n\n";
         }
         return text;
       }},
  };
}

bool run_package(const fs::path& shell, const fs::path& work, const Package& package) {
  std::string zip;
  if (!package.rules) {
    auto real = read_file("/work/shared/data/yara-forge-core-2024/yara-forge-rules-core.zip");
    if (!real) {
      fmt::print("{}: skipped, the shared data folder is absent\n", package.name);
      return true;
    }
    zip = std::move(*real);
  } else {
    zip = testing::make_zip({{"packages/core/yara-rules-core.yar", package.rules()}});
  }
  testing::LoopbackHttpServer releases;
  releases.set_reply("/package.zip", testing::FakeReply::with_body(zip));
  const Json asset = {{"name", "yara-forge-rules-core.zip"},
                      {"digest", "sha256:" + sha256_hex(zip)},
                      {"browser_download_url", releases.url("/package.zip")}};
  releases.set_reply("/latest",
                     testing::FakeReply::with_body(
                         Json{{"tag_name", "20241103"}, {"assets", Json::array({asset})}}.dump()));

  const fs::path home = work / "home";
  fs::remove_all(home);
  fs::create_directories(home);
  const std::optional<StartupUpdate> update = run_startup_update(
      shell, {"--rules-releases-url", releases.url("/latest")},
      {{"BRACKWEN_HOME", home.string()}, {"BRACKWEN_FRESHCLAM", (home / "no-freshclam").string()}},
      60min);
  if (!update) return false;
  std::string rules_line = "(no YARA rules line)";
  if (update->last_status.contains("lines")) {
    for (const Json& line : update->last_status["lines"]) {
      const std::string text = line.get<std::string>();
      if (text.starts_with("YARA rules: ") && !text.ends_with("latest package")) rules_line = text;
    }
  }
  const bool finished = update->finished;
  const double seconds = update->seconds;
  const double peak = update->peak_mib;
  fmt::print("{} ({:.1f} MB zipped): {:.1f} s{}, peak RSS {:.0f} MiB; {}; load {}\n", package.name,
             static_cast<double>(zip.size()) / 1e6, seconds,
             finished ? "" : " (the job did not finish)", peak, rules_line, load_average());
  std::fflush(stdout);
  return finished;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path shell = brackwen::bench::test_shell_program(argc, argv);
  const std::regex pick(argc > 2 ? argv[2] : ".*");
  const fs::path work =
      fs::temp_directory_path() / fmt::format("brackwen-rule-package-{}", ::getpid());
  fs::create_directories(work);
  bool all = true;
  for (const Package& package : packages()) {
    if (std::regex_search(package.name, pick)) all = run_package(shell, work, package) && all;
  }
  fs::remove_all(work);
  return all ? 0 : 1;
}
