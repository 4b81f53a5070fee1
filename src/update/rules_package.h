// The YARA Forge package step of the update job: ask for the latest release, and either renew
// the record of the installed package or download, check and install the new one.
//
// The package's rules are filtered (rule_filter.h) and installed as yara-forge-core.yar in the
// rules folder `rules_dir` (the data folder's DataFolder::rules()), where the next signature load
// compiles them; the record goes to yara-forge.json (rules_manifest.h). Both files are replaced
// by rename. The package itself is held in memory only and never stored. A failed step leaves the
// installed files as they were; only when the rule file was renamed into place and storing the
// record then fails does the new rule file stay beside the old record, and the next update
// installs the package again.
//
// Runs on the calling thread; one update at a time (the update job's slot ensures it).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "update/rules_manifest.h"

namespace brackwen {

// GitHub's latest-release document of the YARA Forge project.
inline constexpr std::string_view kYaraForgeReleasesUrl =
    "https://api.github.com/repos/YARAHQ/yara-forge/releases/latest";

// The release asset that holds the core package.
inline constexpr std::string_view kRulesPackageAsset = "yara-forge-rules-core.zip";

// Bounds on the package's rule file, far above the real package (the 2024 core package holds
// 6,536 rules in 9.5 MB). The package comes behind its digest, so only a compromised release
// can exceed them; it is refused rather than allowed to stall the update and every later
// signature load. What compiling the kept rules may cost is bounded by the filter's budget
// (RuleBudget in rule_filter.h).
inline constexpr std::size_t kMaxRuleFileBytes = std::size_t{64} << 20;
inline constexpr uint64_t kMaxPackageRules = 50'000;

struct RulesUpdate {
  bool unchanged = false;  // the latest release was installed already; nothing was downloaded
  Manifest manifest;       // the record as now stored
};

// How long each of the step's two requests (the release, the package) may take in all, from
// name resolution to the last byte of the body, redirects included.
inline constexpr std::chrono::seconds kRulesRequestTimeLimit{120};

// The whole step. `releases_url` is the latest-release document's address: the program passes
// kYaraForgeReleasesUrl; tests pass a loopback server's. HTTPS only (plain HTTP only for a
// loopback address), the download address and every redirect included; the user agent
// "Brackwen/0.1.7", at most 10 redirects per request, each request within `time_limit`. Fails
// with the error and its causes.
Result<RulesUpdate> update_yara_rules(
    const std::filesystem::path& rules_dir, std::string_view releases_url,
    std::chrono::milliseconds time_limit = kRulesRequestTimeLimit);

// Checks `package` against `expected_sha256`, filters its first ".yar" entry and installs the
// result with a record of `release` taken at `now` (Unix seconds). Gives `unchanged` false.
// Refuses, before any filtering, a rule file larger than kMaxRuleFileBytes ("{entry} in {} is
// larger than {} bytes") or declaring more than kMaxPackageRules rules ("{} holds more than {}
// rules"), leaving the installed package as it was.
Result<RulesUpdate> install_rules_package(const std::filesystem::path& rules_dir,
                                          std::string_view package, std::string_view release,
                                          std::string_view expected_sha256, uint64_t now);

}  // namespace brackwen
