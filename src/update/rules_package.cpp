/*
 * Brings the installed rules up to the latest release. One client asks for the release document,
 * from which the tag, the asset and its digest are taken; if these match the stored record, only
 * its check time is renewed, otherwise the package is downloaded and handed to
 * install_rules_package. That half makes no request: it checks the digest, unpacks and filters in
 * memory, and only then touches the rules folder. The record is written last, because it is what
 * lets a later run skip the download.
 */
#include "update/rules_package.h"

#include <chrono>
#include <system_error>

#include "base/clock.h"
#include "base/digest.h"
#include "base/json.h"
#include "base/version.h"
#include "net/http_client.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "update/package_archive.h"
#include "update/rule_filter.h"

namespace brackwen {
namespace {

// Limits on the two response bodies, 10 MiB and 64 MiB. The second bounds the package as
// downloaded; the rule file unpacked from it has its own limit, kMaxRuleFileBytes.
constexpr std::size_t kMaxReleaseBytes = 10 << 20;
constexpr std::size_t kMaxPackageBytes = 64 << 20;
constexpr std::string_view kDigestPrefix = "sha256:";

// The callers look only at success and the body, not at a status, so error_status_fails must stay
// set: without it an error page would be read as a release document.
HttpClient package_client(std::chrono::milliseconds time_limit) {
  return HttpClient({.reach = HttpReach::kWeb,
                     .user_agent = fmt::format("Brackwen/{}", kVersion),
                     .timeout = time_limit,
                     .error_status_fails = true,
                     .max_redirects = 10});
}

// A failed request wrapped in `message`; a failed body read as the client's error alone.
Error worded(HttpFailure failure, std::string_view message) {
  if (failure.kind == HttpFailureKind::kBody) return std::move(failure.error);
  return std::move(failure.error).wrap(std::string(message));
}

struct LatestRelease {
  std::string tag;
  std::string digest;  // the text after "sha256:"
  Json asset;          // the chosen asset object
};

Result<LatestRelease> read_release(std::string_view body) {
  auto document = parse_json(body);
  if (!document) return fail(document.error());
  // The order of the tests matters: operator[] with a key throws on an array or a number and would
  // insert a missing key, so both cases are ruled out before it is used.
  if (!document->is_object() || !document->contains("tag_name") ||
      !(*document)["tag_name"].is_string()) {
    return fail("no tag in the release");
  }
  LatestRelease release{.tag = (*document)["tag_name"].get<std::string>()};
  if (!is_release_tag(release.tag)) {
    // Never echoed: the tag is what is wrong, and it may be megabytes or hold line breaks.
    return fail("the release tag is not 1 to {} printable ASCII characters", kMaxReleaseTagBytes);
  }
  const auto assets = document->find("assets");
  const Json* chosen = nullptr;
  if (assets != document->end() && assets->is_array()) {
    for (const Json& asset : *assets) {
      // A malformed asset is passed over rather than failing the release; the first one with the
      // right name wins.
      if (!asset.is_object()) continue;
      const auto name = asset.find("name");
      if (name != asset.end() && name->is_string() &&
          name->get<std::string>() == kRulesPackageAsset) {
        chosen = &asset;
        break;
      }
    }
  }
  if (chosen == nullptr) return fail("{} is not in release {}", kRulesPackageAsset, release.tag);
  const auto digest = chosen->find("digest");
  // A digest of another algorithm lacks the prefix and so counts as none.
  if (digest == chosen->end() || !digest->is_string() ||
      !digest->get<std::string>().starts_with(kDigestPrefix)) {
    return fail("GitHub gave no digest for {}; not installing it unchecked", kRulesPackageAsset);
  }
  release.digest = digest->get<std::string>().substr(kDigestPrefix.size());
  // `chosen` points into `document`, which ends with this function, so the asset is copied.
  release.asset = *chosen;
  return release;
}

// The tag alone is not enough: a package replaced under the same tag has another digest and is
// installed again. The rule file must exist too, so deleting it brings a new install although the
// record matches. An error while looking for it counts as not there.
bool is_installed(const std::filesystem::path& rules_dir, const Manifest& manifest,
                  const LatestRelease& release) {
  std::error_code ignored;
  return manifest.release == release.tag && manifest.sha256 == release.digest &&
         std::filesystem::is_regular_file(rules_dir / "yara-forge-core.yar", ignored);
}

}  // namespace

Result<RulesUpdate> update_yara_rules(const std::filesystem::path& rules_dir,
                                      std::string_view releases_url,
                                      std::chrono::milliseconds time_limit) {
  const HttpClient client = package_client(time_limit);
  auto answer = client.fetch_classified(
      {.url = std::string(releases_url), .headers = {{"Accept", "application/vnd.github+json"}}},
      kMaxReleaseBytes);
  if (!answer) {
    return fail(worded(std::move(answer.error()), "asking GitHub for YARA Forge's latest release"));
  }
  auto release = read_release(answer->body);
  if (!release) return fail(release.error());

  // Read once, before the download, so both times in a new record are the same.
  const uint64_t now = unix_now();
  if (auto stored = read_manifest(rules_dir);
      stored && is_installed(rules_dir, *stored, *release)) {
    stored->checked_unix = now;
    if (auto written = write_manifest(rules_dir, *stored); !written) return fail(written.error());
    return RulesUpdate{.unchanged = true, .manifest = std::move(*stored)};
  }

  // Looked up only here, so a release already installed needs no download address.
  const auto address = release->asset.find("browser_download_url");
  if (address == release->asset.end() || !address->is_string()) return fail("no download address");
  auto package = client.fetch_classified({.url = address->get<std::string>()}, kMaxPackageBytes);
  if (!package) {
    return fail(
        worded(std::move(package.error()), fmt::format("downloading {}", kRulesPackageAsset)));
  }
  return install_rules_package(rules_dir, package->body, release->tag, release->digest, now);
}

Result<RulesUpdate> install_rules_package(const std::filesystem::path& rules_dir,
                                          std::string_view package, std::string_view release,
                                          std::string_view expected_sha256, uint64_t now) {
  // Compared before the archive is opened, so bytes that do not match are never unpacked.
  const std::string digest = sha256_hex(package);
  if (digest != expected_sha256) {
    return fail("{} digest {} does not match GitHub's {}", kRulesPackageAsset, digest,
                expected_sha256);
  }
  auto text = read_first_text_entry(package, ".yar", kMaxRuleFileBytes, kRulesPackageAsset);
  if (!text) return fail(text.error());
  // The result has two layers: an error, or success without an entry. An entry that is empty is
  // treated like a missing one.
  if (!*text || (*text)->empty()) return fail("no .yar file in {}", kRulesPackageAsset);
  // Counted before compile_filter, whose repeated compiles are the costly part. Exactly 50,000
  // declarations pass; 50,001 are refused.
  if (declares_more_rules_than(**text, kMaxPackageRules)) {
    return fail("{} holds more than {} rules", kRulesPackageAsset, kMaxPackageRules);
  }
  auto filtered = compile_filter(**text);
  if (!filtered) return fail(filtered.error());
  // Installing an empty selection would replace the present rules with a file that holds none.
  if (filtered->kept.empty())
    return fail("no rule in {} has a licence we can use", kRulesPackageAsset);

  std::error_code error;
  // Must precede both writes, as write_manifest creates no folder. A folder that exists already is
  // no error.
  std::filesystem::create_directories(rules_dir, error);
  if (error) return fail(os_error(error.value()));
  // The rule file goes before the record. The other way round, a failure between the two would
  // leave the new tag and digest beside the old rules, and is_installed would then skip this
  // release on every later run.
  if (auto written = replace_file(rules_dir / "yara-forge-core.yar",
                                  rules_dir / "yara-forge-core.yar.part", filtered->text);
      !written) {
    return fail(written.error());
  }
  // The tag and digest stored here are the strings that is_installed compares on the next run.
  Manifest manifest{.release = std::string(release),
                    .sha256 = std::string(expected_sha256),
                    .fetched_unix = now,
                    .checked_unix = now,
                    .rules_in_package = filtered->rules_in_package,
                    .rules_kept = filtered->kept.size(),
                    .dropped_no_license = filtered->dropped_no_license,
                    .dropped_other_license = filtered->dropped_other_license,
                    .dropped_not_compiling = filtered->dropped_not_compiling,
                    .kept_by_license = std::move(filtered->kept_by_license)};
  if (auto written = write_manifest(rules_dir, manifest); !written) return fail(written.error());
  return RulesUpdate{.unchanged = false, .manifest = std::move(manifest)};
}

}  // namespace brackwen
