/*
 * Tests the path of a rule package from the release description to an installed, working rule
 * file. The fixture serves a made-up release from a loopback server; update() asks for it, follows
 * the download, checks the digest, filters the rules and writes the rule file and its record into
 * a temporary folder. Failure tests install one package first, then compare the folder before and
 * after, because a refused update must leave it as it was. Later tests call the archive, install
 * and manifest functions without the server. The last one runs a real package and is skipped where
 * that file is absent.
 */
#include "update/rules_package.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "base/clock.h"
#include "base/digest.h"
#include "base/json.h"
#include "platform/files.h"
#include "scan/scan_engines.h"
#include "scan/scan_worker.h"
#include "support/loopback_http_server.h"
#include "support/matchers.h"
#include "support/temp_dir.h"
#include "update/package_archive.h"
#include "zip_fixture.h"

namespace brackwen {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using testing::FakeReply;
using testing::HasError;
using ::testing::HasSubstr;
using testing::IsOk;
using testing::make_zip;
using ::testing::Matcher;
using ::testing::Not;
using ::testing::StartsWith;
using testing::ZipEntry;

// Both the rules made by licensed_rule and the scanned sample contain this text, so each such rule
// that survives the filter gives one detection.
constexpr std::string_view kMarker = "brackwen-rule-package-test";

std::string licensed_rule(std::string_view name, std::string_view licence) {
  return fmt::format(
      "rule {} {{\n  meta:\n    license = \"{}\"\n  strings:\n    $a = \"{}\"\n  condition:\n"
      "    $a\n}}\n",
      name, licence, kMarker);
}

// One rule for each outcome: MIT and DRL are kept, Elastic is a licence not accepted, and
// NoLicence names none. The counts of 4, 2, 1 and 1 in the tests follow from this list, so a rule
// added here changes them.
const std::string kRules = "// package header\n" + licensed_rule("MitRule", "MIT") +
                           licensed_rule("ElasticRule", "Elastic License v2") +
                           "rule NoLicence {\n  condition:\n    false\n}\n" +
                           licensed_rule("DrlRule", "Detection Rule License 1.1");
// The comment before the first rule stays, and the kept rules keep their order and exact text.
const std::string kFilteredRules = "// package header\n" + licensed_rule("MitRule", "MIT") +
                                   licensed_rule("DrlRule", "Detection Rule License 1.1");

// The folder entry and the README come first, so the reader has to pass over entries to find the
// .yar file.
std::string package_zip(const std::string& rules = kRules) {
  return make_zip({{"packages/", ""},
                   {"packages/core/README.md", "not rules"},
                   {"packages/core/yara-rules-core.yar", rules}});
}

// A snapshot by file name, compared before and after an update. A missing folder gives an empty
// map instead of an exception, and an entry that cannot be read as a file still appears under its
// name, so leftovers of either kind show up in the comparison.
std::map<std::string, std::string> files_in(const fs::path& folder) {
  std::map<std::string, std::string> files;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) {
    auto text = read_file(entry.path());
    files[entry.path().filename().string()] = text ? *text : "<folder or unreadable>";
  }
  return files;
}

// Holds the server, the release it describes and the folder to install into. A test calls
// publish(), may then change release_ or asset(), and must call serve_release() again for the
// change to reach the client, since the server is given finished text. update() then runs the
// whole update against it.
class RulesPackageTest : public ::testing::Test {
 protected:
  // Publishes `zip` as release `tag`: the asset's address redirects once, as GitHub's do.
  void publish(const std::string& zip, std::string tag = "v1") {
    const std::string path = "/download/" + tag + ".zip";
    server_.set_reply(path, FakeReply::redirect("/objects/" + tag + ".zip"));
    server_.set_reply("/objects/" + tag + ".zip", FakeReply::with_body(zip));
    // Starting from an empty object drops what an earlier case changed or erased, so one test can
    // publish again and again.
    release_ = Json::object();
    release_["tag_name"] = tag;
    Json asset = Json::object();
    asset["name"] = kRulesPackageAsset;
    asset["digest"] = "sha256:" + sha256_hex(zip);
    asset["browser_download_url"] = server_.url(path);
    Json other = Json::object();
    other["name"] = "yara-forge-rules-full.zip";
    // The wanted asset stands third, behind another package and an entry that is not an object, so
    // it has to be found by name. asset() relies on this position.
    release_["assets"] = Json::array({other, "not an object", asset});
    serve_release();
  }
  void serve_release() {
    server_.set_reply("/latest", FakeReply::with_body(to_compact_json(release_)));
  }
  Json& asset() { return release_["assets"][2]; }

  Result<RulesUpdate> update() { return update_yara_rules(yara_, server_.url("/latest")); }
  // Counts requests for the asset's first address only. The release query and the redirect target
  // have other paths, so one download counts as one.
  std::size_t downloads() const {
    std::size_t count = 0;
    for (const auto& request : server_.requests())
      count += request.target.starts_with("/download/");
    return count;
  }

  testing::TempDir home_;
  // Must stay below home_, as members are initialised in order of declaration. The folder does not
  // exist yet; the first install creates it.
  fs::path yara_ = home_.path() / "db" / "yara";
  testing::LoopbackHttpServer server_;
  Json release_;
};

// Follows one install to its end: the returned manifest, the files on disk, the requests made, and
// a scan with the installed rules.
TEST_F(RulesPackageTest, InstallsTheFilteredRulesAndTheirRecord) {
  const std::string zip = package_zip();
  publish(zip);
  const uint64_t before = unix_now();
  auto installed = update();
  ASSERT_THAT(installed, IsOk());
  EXPECT_FALSE(installed->unchanged);
  const Manifest& manifest = installed->manifest;
  EXPECT_EQ(manifest.release, "v1");
  EXPECT_EQ(manifest.sha256, sha256_hex(zip));
  EXPECT_GE(manifest.fetched_unix, before);
  // A new install sets both times to the same moment; only a later check that finds the same
  // release moves them apart.
  EXPECT_EQ(manifest.checked_unix, manifest.fetched_unix);
  // The parts add up: 2 kept, 1 without a licence, 1 with another licence and 0 not compiling make
  // 4.
  EXPECT_EQ(manifest.rules_in_package, 4u);
  EXPECT_EQ(manifest.rules_kept, 2u);
  EXPECT_EQ(manifest.dropped_no_license, 1u);
  EXPECT_EQ(manifest.dropped_other_license, 1u);
  EXPECT_EQ(manifest.dropped_not_compiling, 0u);
  EXPECT_EQ(manifest.kept_by_license,
            (std::map<std::string, uint64_t>{{"DRL 1.1", 1}, {"MIT", 1}}));

  const auto files = files_in(yara_);
  ASSERT_EQ(files.size(), 2u);  // no .part left behind
  EXPECT_EQ(files.at("yara-forge-core.yar"), kFilteredRules);
  // The record on disk is the returned manifest, byte for byte.
  EXPECT_EQ(files.at("yara-forge.json"), to_pretty_json(manifest_to_value(manifest)));
  EXPECT_EQ(read_manifest(yara_), manifest);

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);  // release, download, redirect target
  EXPECT_EQ(requests[0].header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(requests[0].header("User-Agent"), "Brackwen/0.1.7");
  // The GitHub media type is asked for with the release query only, while the User-Agent goes with
  // the redirected request too.
  EXPECT_EQ(requests[1].header("Accept"), std::nullopt);
  EXPECT_EQ(requests[2].header("User-Agent"), "Brackwen/0.1.7");

  // The next signature load compiles the installed rules, and they detect; a stray .part file
  // is no rule file.
  ASSERT_THAT(write_file(yara_ / "yara-forge-core.yar.part", "rule Broken {"), IsOk());
  // The loader is given the home folder and finds db/yara below it, so this also checks that the
  // install writes where the loader looks.
  auto loaded = load_engines(home_.path(), LoadOptions{});
  ASSERT_THAT(loaded, IsOk());
  ASSERT_TRUE(loaded->engines.yara.has_value());
  EXPECT_TRUE(loaded->engines.yara->skipped.empty());
  EXPECT_THAT(loaded->engines.yara->files, ::testing::ElementsAre(yara_ / "yara-forge-core.yar"));
  EXPECT_EQ(loaded->engines.yara->rule_count, 2u);
  ScanWorker worker(loaded->engines, {.yara_timeout = std::chrono::seconds(30)});
  ASSERT_FALSE(worker.yara_missing()) << *worker.yara_missing();
  const std::string sample = fmt::format("xx {} xx", kMarker);
  const ScanOutcome outcome = worker.scan_bytes(std::as_bytes(std::span(sample)));
  // Both kept rules look for the marker, so one sample gives two detections.
  EXPECT_EQ(outcome.detections.size(), 2u);
}

TEST_F(RulesPackageTest, SameReleaseOnlyRenewsTheCheckTime) {
  publish(package_zip());
  auto first = update();
  ASSERT_THAT(first, IsOk());
  Manifest older = first->manifest;
  // Old times that differ from each other and from now show which one changes: fetched_unix must
  // still be 4 afterwards, while checked_unix must move from 5 to the present.
  older.checked_unix = 5;
  older.fetched_unix = 4;
  ASSERT_THAT(write_manifest(yara_, older), IsOk());

  auto again = update();
  ASSERT_THAT(again, IsOk());
  EXPECT_TRUE(again->unchanged);
  // Still the one download of the first install: the release description was enough to see that
  // nothing is new.
  EXPECT_EQ(downloads(), 1u);
  Manifest expected = older;
  expected.checked_unix = again->manifest.checked_unix;
  EXPECT_GE(expected.checked_unix, first->manifest.checked_unix);
  EXPECT_EQ(again->manifest, expected);
  EXPECT_EQ(read_manifest(yara_), expected);

  // Without its rule file, or with a record that does not parse, the package comes again.
  fs::remove(yara_ / "yara-forge-core.yar");
  auto reinstalled = update();
  ASSERT_THAT(reinstalled, IsOk());
  EXPECT_FALSE(reinstalled->unchanged);
  // Equal times mark a full install; a mere check would have kept the old fetched_unix.
  EXPECT_EQ(reinstalled->manifest.fetched_unix, reinstalled->manifest.checked_unix);
  EXPECT_EQ(downloads(), 2u);
  // The record is right but for the text after its end. Strict parsing makes it count as missing,
  // so the package is fetched although its rule file is in place.
  ASSERT_THAT(
      write_file(yara_ / "yara-forge.json", to_pretty_json(manifest_to_value(older)) + " x"),
      IsOk());
  ASSERT_THAT(update(), IsOk());
  EXPECT_EQ(downloads(), 3u);
}

// The cases go through the update step by step: release query, tag, asset, digest, address,
// download, comparison. Each checks the exact step named in the message, then that the files of
// v1, the record included, are untouched.
TEST_F(RulesPackageTest, FailuresNameTheStepAndLeaveTheInstalledPackage) {
  publish(package_zip());
  ASSERT_THAT(update(), IsOk());
  const auto installed = files_in(yara_);

  // One rule more than v1, so a wrongly finished install would show in the rule file and not only
  // in the record.
  const std::string zip = package_zip(kRules + licensed_rule("NewRule", "MIT"));
  const std::string digest = sha256_hex(zip);
  const std::string latest = server_.url("/latest");
  const std::string download = server_.url("/download/v2.zip");
  const std::string object = server_.url("/objects/v2.zip");
  // One way to spoil a good release. The callback may edit the JSON, which is then served, or
  // replace a server reply. The start of `what` has a function too: the loop reads it to decide
  // whether to serve the JSON again.
  struct Case {
    std::string what;
    std::function<void(Json& release, Json& asset)> change;
    Matcher<std::string> error;
  };
  // Replaces what the redirect leads to. The errors for a reply's content name this last address,
  // while an HTTP error status names the address first asked for.
  auto set_object = [&](FakeReply reply) {
    server_.set_reply("/objects/v2.zip", std::move(reply));
  };
  // The same digest in capitals, which is refused: the comparison is by exact text, against
  // lower-case hex.
  const std::string upper = [&] {
    std::string text = digest;
    for (char& c : text) c = static_cast<char>(std::toupper(c));
    return text;
  }();
  const Case cases[] = {
      {"release status",
       [&](Json&, Json&) { server_.set_reply("/latest", FakeReply::with_body("{}", 500)); },
       "asking GitHub for YARA Forge's latest release: requesting " + latest +
           ": The requested URL returned error: 500"},
      {"release not JSON",
       [&](Json&, Json&) { server_.set_reply("/latest", FakeReply::with_body("<html>")); },
       AllOf(Not(HasSubstr("asking GitHub")), Not(HasSubstr("requesting")))},
      {"release too large",
       [&](Json&, Json&) {
         // 10 << 20 is 10,485,760, the limit named in the message, so this body is one byte over.
         server_.set_reply("/latest", FakeReply::with_body(std::string((10 << 20) + 1, ' ')));
       },
       "the reply from " + latest + " is larger than 10485760 bytes"},
      {"no tag", [](Json& release, Json&) { release.erase("tag_name"); }, "no tag in the release"},
      {"tag not text", [](Json& release, Json&) { release["tag_name"] = 2; },
       "no tag in the release"},
      {"tag too long", [](Json& release, Json&) { release["tag_name"] = std::string(65, '7'); },
       "the release tag is not 1 to 64 printable ASCII characters"},
      {"tag with a line break",
       [](Json& release, Json&) { release["tag_name"] = "v2\nYARA rules: installed"; },
       "the release tag is not 1 to 64 printable ASCII characters"},
      {"empty tag", [](Json& release, Json&) { release["tag_name"] = ""; },
       "the release tag is not 1 to 64 printable ASCII characters"},
      {"asset missing", [](Json&, Json& asset) { asset["name"] = "yara-forge-rules-core.zip.sig"; },
       "yara-forge-rules-core.zip is not in release v2"},
      {"assets not a list", [](Json& release, Json&) { release["assets"] = "x"; },
       "yara-forge-rules-core.zip is not in release v2"},
      {"no digest", [](Json&, Json& asset) { asset.erase("digest"); },
       "GitHub gave no digest for yara-forge-rules-core.zip; not installing it unchecked"},
      {"digest not SHA-256", [&](Json&, Json& asset) { asset["digest"] = "md5:" + digest; },
       "GitHub gave no digest for yara-forge-rules-core.zip; not installing it unchecked"},
      {"no address", [](Json&, Json& asset) { asset["browser_download_url"] = nullptr; },
       "no download address"},
      {"file address",
       [](Json&, Json& asset) { asset["browser_download_url"] = "file:///etc/passwd"; },
       "downloading yara-forge-rules-core.zip: file:///etc/passwd is not an https:// address"},
      {"plain web address",
       [](Json&, Json& asset) { asset["browser_download_url"] = "http://example.com/core.zip"; },
       "downloading yara-forge-rules-core.zip: http://example.com/core.zip is not an https:// "
       "address"},
      {"redirect to ftp",
       [&](Json&, Json&) { set_object(FakeReply::redirect("ftp://127.0.0.1/x")); },
       "downloading yara-forge-rules-core.zip: refusing to follow a redirect from " + object +
           " to ftp://127.0.0.1/x: ftp://127.0.0.1/x is not an https:// address"},
      {"download status", [&](Json&, Json&) { set_object(FakeReply::with_body("", 404)); },
       "downloading yara-forge-rules-core.zip: requesting " + download +
           ": The requested URL returned error: 404"},
      {"download cut short",
       [&](Json&, Json&) {
         // Sends 100 bytes but announces the full length, so the client sees a connection that
         // ended early and not a short file with a wrong digest.
         FakeReply cut = FakeReply::with_body(zip.substr(0, 100));
         cut.declared_length = zip.size();
         set_object(cut);
       },
       StartsWith("the reply from " + object + " was cut short: ")},
      {"download too large",
       [&](Json&, Json&) { set_object(FakeReply::with_body(std::string((64 << 20) + 1, 'z'))); },
       "the reply from " + object + " is larger than 67108864 bytes"},
      {"digest mismatch",
       [&](Json&, Json& asset) { asset["digest"] = "sha256:" + std::string(64, '0'); },
       "yara-forge-rules-core.zip digest " + digest + " does not match GitHub's " +
           std::string(64, '0')},
      {"empty digest", [&](Json&, Json& asset) { asset["digest"] = "sha256:"; },
       "yara-forge-rules-core.zip digest " + digest + " does not match GitHub's "},
      {"upper-case digest", [&](Json&, Json& asset) { asset["digest"] = "sha256:" + upper; },
       "yara-forge-rules-core.zip digest " + digest + " does not match GitHub's " + upper},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Resets the release and its three replies, so no change carries over from the case before.
    publish(zip, "v2");
    c.change(release_, asset());
    // Cases named "release ..." have put their own reply at /latest, which serving the JSON again
    // would overwrite. A new case that edits the JSON must not start with that word, or its edit
    // is not sent.
    if (!c.what.starts_with("release ")) serve_release();
    EXPECT_THAT(update(), HasError(c.error));
    // An unchanged record also means that a failed update does not renew checked_unix.
    EXPECT_EQ(files_in(yara_), installed);
  }

  // A package whose rules all lack an accepted licence leaves the installed one too.
  publish(package_zip(licensed_rule("Only", "GPL")), "v3");
  EXPECT_THAT(update(), HasError("no rule in yara-forge-rules-core.zip has a licence we can use"));
  EXPECT_EQ(files_in(yara_), installed);
}

// Tries the rule count and the file size exactly at their limits and one past them. The filler
// costs little, as rules without a licence are dropped before compiling and the rest is comments.
TEST_F(RulesPackageTest, ARuleFileBeyondItsBoundsIsRefusedAndTheInstalledPackageStays) {
  const std::string usable = licensed_rule("MitRule", "MIT");
  const auto with_rules = [&](uint64_t count) {
    std::string text = usable;
    // Starts at 1 because the usable rule is the first of `count`. Without that rule the install
    // would fail for having nothing to keep, whatever the limit.
    for (uint64_t i = 1; i < count; ++i) {
      text += fmt::format("rule NoLicence{} {{\n  condition:\n    false\n}}\n", i);
    }
    return text;
  };
  // Builds a text of exactly `bytes` bytes. Whole comment lines of 1,004 bytes are added while at
  // least 4 bytes stay free, and a last comment fills the gap. With 10 bytes left it is two
  // slashes, 7 dashes and a line feed. The reserve keeps the subtraction of 3 from going below
  // zero.
  const auto with_bytes = [&](std::size_t bytes) {
    std::string text = usable;
    const std::string comment = "// " + std::string(1000, '-') + "\n";
    while (text.size() + comment.size() + 4 <= bytes) text += comment;
    return text + "//" + std::string(bytes - text.size() - 3, '-') + "\n";
  };
  const struct {
    std::string what;
    std::string rules;
    std::optional<std::string> error;  // none: installed
  } cases[] = {
      {"as many rules as allowed", with_rules(kMaxPackageRules), std::nullopt},
      {"one rule more", with_rules(kMaxPackageRules + 1),
       "yara-forge-rules-core.zip holds more than 50000 rules"},
      {"as many bytes as allowed", with_bytes(kMaxRuleFileBytes), std::nullopt},
      {"one byte more", with_bytes(kMaxRuleFileBytes + 1),
       "packages/core/yara-rules-core.yar in yara-forge-rules-core.zip is larger than 67108864 "
       "bytes"},
  };
  int release = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken anew for each case, since the accepted ones replace the installed files.
    const auto before = files_in(yara_);
    // A new tag each time, so that no case can pass for the release already installed.
    publish(package_zip(c.rules), "v" + std::to_string(++release));
    auto result = update();
    if (c.error) {
      EXPECT_THAT(result, HasError(*c.error));
      EXPECT_EQ(files_in(yara_), before);
    } else {
      ASSERT_THAT(result, IsOk());
      EXPECT_EQ(result->manifest.rules_kept, 1u);
    }
  }
}

TEST_F(RulesPackageTest, ThePackageMayBeExactlyTheDownloadLimit) {
  // Bytes after a ZIP archive's end are no part of it: padding makes the package 64 MiB.
  std::string zip = package_zip();
  // 64 << 20 is 67,108,864 bytes, the limit itself; the failure cases above refuse one byte more.
  // publish() hashes the padded bytes, so the digest still matches.
  zip.resize(std::size_t{64} << 20, '\0');
  publish(zip);
  auto installed = update();
  ASSERT_THAT(installed, IsOk());
  EXPECT_EQ(installed->manifest.rules_kept, 2u);
}

TEST_F(RulesPackageTest, TheClientFollowsTenRedirectsAndKeepsItsTimeLimit) {
  publish(package_zip());
  // Builds a chain of exactly `redirects` steps that begins at /latest and ends at /release. For
  // 10 it runs from /latest to /hop1, on to /hop9, then to /release; for 11 there is a /hop10 as
  // well.
  const auto release_after_redirects = [&](int redirects) {
    for (int i = 0; i < redirects; ++i) {
      const std::string from = i == 0 ? "/latest" : fmt::format("/hop{}", i);
      const std::string to = i + 1 == redirects ? "/release" : fmt::format("/hop{}", i + 1);
      server_.set_reply(from, FakeReply::redirect(to));
    }
    server_.set_reply("/release", FakeReply::with_body(to_compact_json(release_)));
  };
  release_after_redirects(10);
  // The download in this update is redirected once more, which would make eleven, so the count
  // starts anew with each request.
  EXPECT_THAT(update(), IsOk());
  release_after_redirects(11);
  EXPECT_THAT(update(), HasError("asking GitHub for YARA Forge's latest release: requesting " +
                                 server_.url("/latest") + ": more than 10 redirects"));

  // Each request must end within the step's limit, its body included. A reply that stalls
  // longer ends the step with a time-out, not with whatever its late body would have said. (A
  // server of their own for each stalled reply: one that stalls answers nobody else meanwhile.)
  EXPECT_EQ(kRulesRequestTimeLimit, std::chrono::seconds(120));
  // The two pieces together are valid JSON without a tag. A client that waited the 3 seconds would
  // report the missing tag, so the time-out message proves that it stopped at 500 ms.
  FakeReply stalled;
  stalled.pieces = {"{", "}"};
  stalled.pause = std::chrono::seconds(3);
  const auto limit = std::chrono::milliseconds(500);
  testing::LoopbackHttpServer slow_release;
  slow_release.set_reply("/latest", stalled);
  EXPECT_THAT(update_yara_rules(yara_, slow_release.url("/latest"), limit),
              HasError(AllOf(StartsWith("asking GitHub for YARA Forge's latest release: "),
                             HasSubstr("timed out"))));
  testing::LoopbackHttpServer slow_package;
  slow_package.set_reply("/package.zip", stalled);
  // v1 is installed by now, so it takes a new release to get past the check for an unchanged one
  // and reach the slow download.
  publish(package_zip(kRules + licensed_rule("NewRule", "MIT")), "v2");
  asset()["browser_download_url"] = slow_package.url("/package.zip");
  serve_release();
  EXPECT_THAT(update_yara_rules(yara_, server_.url("/latest"), limit),
              HasError(AllOf(StartsWith("downloading yara-forge-rules-core.zip: "),
                             HasSubstr("timed out"))));
}

// Calls the install step directly with a correct digest, so what fails is the archive or its
// content. Nothing was installed before, hence the check that no record appears.
TEST_F(RulesPackageTest, ArchiveProblemsFailTheInstall) {
  const std::string rule = licensed_rule("MitRule", "MIT");
  struct Case {
    std::string what;
    std::string package;
    Matcher<std::string> error;
  };
  // The encrypted a.txt stops the read although it is not the rule file, as it comes first. The
  // first .yar entry decides alone: when it is empty, b.yar is not tried. The ending must match in
  // case and in full, so RULES.YAR and rules.yara do not count.
  const Case cases[] = {
      {"not a ZIP", "plain bytes, no archive",
       StartsWith("yara-forge-rules-core.zip is not a readable ZIP archive: ")},
      {"encrypted", make_zip({{"a.txt", "x"}, {"rules.yar", rule}}, "secret"),
       "a.txt in yara-forge-rules-core.zip is encrypted and cannot be opened"},
      {"not UTF-8", make_zip({{"rules.yar", rule + "// \xff\xfe\n"}}),
       "rules.yar in yara-forge-rules-core.zip is not valid UTF-8 text"},
      {"first .yar empty", make_zip({{"a.yar", ""}, {"b.yar", rule}}),
       "no .yar file in yara-forge-rules-core.zip"},
      {"no .yar", make_zip({{"rules.yara", rule}, {"RULES.YAR", rule}}),
       "no .yar file in yara-forge-rules-core.zip"},
      {"rules do not compile", make_zip({{"rules.yar", "import \"no_such_module\"\n" + rule}}),
       StartsWith("the filtered rules do not compile: line 1: ")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(install_rules_package(yara_, c.package, "v1", sha256_hex(c.package), 7),
                HasError(c.error));
    EXPECT_FALSE(fs::exists(yara_ / "yara-forge.json"));
  }
}

// The cap is the largest size accepted: an entry of 10 bytes passes with 10 and fails with 9.
TEST(PackageArchive, TheRuleTextIsReadWithASizeCap) {
  const std::string zip = make_zip({{"a.yar", std::string(10, 'r')}});
  EXPECT_THAT(read_first_text_entry(zip, ".yar", 10, "p.zip"), IsOk());
  EXPECT_THAT(read_first_text_entry(zip, ".yar", 9, "p.zip"),
              HasError("a.yar in p.zip is larger than 9 bytes"));
}

TEST_F(RulesPackageTest, AFailedRuleFileWriteLeavesNoPartFile) {
  // A folder in the rule file's place makes the rename fail.
  fs::create_directories(yara_ / "yara-forge-core.yar" / "inside");
  const std::string zip = package_zip();
  EXPECT_THAT(install_rules_package(yara_, zip, "v1", sha256_hex(zip), 7),
              HasError(HasSubstr("(os error")));
  EXPECT_FALSE(fs::exists(yara_ / "yara-forge-core.yar.part"));
  // The record must not exist without its rule file, or it would describe a package that is not
  // there.
  EXPECT_FALSE(fs::exists(yara_ / "yara-forge.json"));
}

// A record may be an object, in which unknown keys are ignored, or an array with the ten values in
// field order. Beyond that nothing is forgiven, because a damaged record taken as good would
// suppress a needed download.
TEST(RulesManifest, ReadsObjectsAndArraysStrictly) {
  const std::string valid =
      "{\"release\":\"v1\",\"sha256\":\"ab\",\"fetched_unix\":1,\"checked_unix\":2,"
      "\"rules_in_package\":3,\"rules_kept\":4,\"dropped_no_license\":5,"
      "\"dropped_other_license\":6,\"dropped_not_compiling\":7,\"kept_by_license\":{\"MIT\":4},"
      "\"extra\":true}";
  const Manifest expected{.release = "v1",
                          .sha256 = "ab",
                          .fetched_unix = 1,
                          .checked_unix = 2,
                          .rules_in_package = 3,
                          .rules_kept = 4,
                          .dropped_no_license = 5,
                          .dropped_other_license = 6,
                          .dropped_not_compiling = 7,
                          .kept_by_license = {{"MIT", 4}}};
  EXPECT_EQ(parse_manifest_json(valid), expected);
  EXPECT_EQ(parse_manifest_json(" [\"v1\",\"ab\",1,2,3,4,5,6,7,{\"MIT\":4}]\r\n\t"), expected);
  // Replaces the first place where `from` occurs. A `from` that does not occur makes replace()
  // throw, so a mistyped case cannot pass unnoticed as the unchanged text.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string text = valid;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // In order: a missing field, a negative number, a fraction, 2^64 (one more than uint64_t holds),
  // a repeated key, a count given as text, a repeated licence, text after the end, and an array
  // with nine values instead of ten.
  const std::string rejected[] = {
      with("\"release\":\"v1\",", ""),
      with("\"rules_kept\":4", "\"rules_kept\":-4"),
      with("\"rules_kept\":4", "\"rules_kept\":4.0"),
      with("\"rules_kept\":4", "\"rules_kept\":18446744073709551616"),
      with("\"rules_kept\":4", "\"rules_kept\":4,\"rules_kept\":4"),
      with("{\"MIT\":4}", "{\"MIT\":\"4\"}"),
      with("{\"MIT\":4}", "{\"MIT\":4,\"MIT\":4}"),
      valid + " x",
      "[\"v1\",\"ab\",1,2,3,4,5,6,7]",
  };
  for (const std::string& text : rejected) EXPECT_FALSE(parse_manifest_json(text)) << text;
}

TEST(RulesManifest, ReleaseTagsAreShortAndPrintable) {
  // Accepted are 1 to kMaxReleaseTagBytes bytes of printable ASCII without spaces. The tag with a
  // zero byte is built with its length, as the plain literal would end at "2024" and be a good
  // tag.
  const std::pair<std::string, bool> tags[] = {
      {"20241103", true},
      {"v1.2.3-rc.1+build/x", true},
      {std::string(kMaxReleaseTagBytes, 'a'), true},
      {std::string(kMaxReleaseTagBytes + 1, 'a'), false},
      {"", false},
      {"2024 11", false},
      {"2024\n11", false},
      {std::string("2024\0", 5), false},
      {"2024\x7f", false},
      {"2024\xc3\xa9", false},
  };
  for (const auto& [tag, accepted] : tags) EXPECT_EQ(is_release_tag(tag), accepted) << tag;

  // A stored record with a tag the program would not store counts as none.
  testing::TempDir home;
  fs::create_directories(home / "db/yara");
  // Writing does not check the tag, so the write succeeds and it is the read that turns the record
  // down. The second write, with a good tag and otherwise the same fields, shows that the tag
  // alone made the difference.
  ASSERT_THAT(write_manifest(home / "db/yara", Manifest{.release = "v1\nv2"}), IsOk());
  EXPECT_EQ(read_manifest(home / "db/yara"), std::nullopt);
  ASSERT_THAT(write_manifest(home / "db/yara", Manifest{.release = "v1"}), IsOk());
  EXPECT_NE(read_manifest(home / "db/yara"), std::nullopt);
}

// Fixes the exact bytes: key order, two-space indent, zeros and empty text written out, and no
// line feed at the end.
TEST(RulesManifest, IsWrittenPrettyWithoutAFinalLineFeed) {
  testing::TempDir home;
  fs::create_directories(home / "db/yara");
  ASSERT_THAT(
      write_manifest(home / "db/yara", Manifest{.release = "r", .kept_by_license = {{"MIT", 1}}}),
      IsOk());
  EXPECT_EQ(read_file(home / "db/yara/yara-forge.json"),
            "{\n  \"release\": \"r\",\n  \"sha256\": \"\",\n  \"fetched_unix\": 0,\n"
            "  \"checked_unix\": 0,\n  \"rules_in_package\": 0,\n  \"rules_kept\": 0,\n"
            "  \"dropped_no_license\": 0,\n  \"dropped_other_license\": 0,\n"
            "  \"dropped_not_compiling\": 0,\n  \"kept_by_license\": {\n    \"MIT\": 1\n  }\n}");
  // A missing folder means no record, not an error.
  EXPECT_EQ(read_manifest(home / "db-missing"), std::nullopt);
}

TEST_F(RulesPackageTest, TheRealPackageOf2024InstallsAndScans) {
  const fs::path real =
      fs::path(BRACKWEN_SHARED_DATA_DIR) / "yara-forge-core-2024/yara-forge-rules-core.zip";
  if (!fs::exists(real)) GTEST_SKIP() << "the shared data folder is absent: " << real;
  auto zip = read_file(real);
  ASSERT_THAT(zip, IsOk());
  publish(*zip, "20241103");
  auto installed = update();
  ASSERT_THAT(installed, IsOk());
  const Manifest& manifest = installed->manifest;
  // 6,536 complete rules (the package header says 6,535). One kept rule needs a private rule
  // that has no licence, so it breaks the compile and is excluded.
  EXPECT_EQ(manifest.rules_in_package, 6536u);
  EXPECT_EQ(manifest.rules_kept, 2258u);
  EXPECT_EQ(manifest.dropped_no_license, 2563u);
  EXPECT_EQ(manifest.dropped_other_license, 1714u);
  EXPECT_EQ(manifest.dropped_not_compiling, 1u);
  EXPECT_EQ(manifest.kept_by_license,
            (std::map<std::string, uint64_t>{
                {"BSD-2-Clause", 147}, {"CC BY-SA 4.0", 1336}, {"DRL 1.1", 774}, {"MIT", 1}}));

  auto loaded = load_engines(home_.path(), LoadOptions{});
  ASSERT_THAT(loaded, IsOk());
  ASSERT_TRUE(loaded->engines.yara.has_value());
  EXPECT_TRUE(loaded->engines.yara->skipped.empty());
  // The loader must end up with as many rules as the record claims, so nothing was lost between
  // filtering and loading.
  EXPECT_EQ(loaded->engines.yara->rule_count, manifest.rules_kept);
  ScanWorker worker(loaded->engines, {.yara_timeout = std::chrono::seconds(30)});
  ASSERT_FALSE(worker.yara_missing()) << *worker.yara_missing();
  const std::string clean = "an ordinary text file with nothing in it\n";
  // Plain text must match none of the 2,258 rules.
  EXPECT_TRUE(worker.scan_bytes(std::as_bytes(std::span(clean))).detections.empty());
}

}  // namespace
}  // namespace brackwen
