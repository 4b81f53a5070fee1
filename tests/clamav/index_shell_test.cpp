// The signature index under the test shell: where it cannot be made or renamed into place, and
// cut short by another program while the shell scans with it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "base/json.h"
#include "scan/file_digests.h"
#include "shell/test_shell_fixture.h"  // tests/shell

namespace brackwen {
namespace {

using namespace std::chrono_literals;
using namespace shell_test;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The signature load's status once it is no longer loading.
Json loaded_status(const std::function<HttpReply()>& overview) {
  return poll_until(overview,
                    [](const Json& v) { return v["load"]["state"] != "loading"; })["load"];
}

constexpr std::string_view kEicarMd5Line = "44d88612fea8a8f36de82e1278abb02f:68:Eicar-Local\n";

// A file where the index folder belongs: the signatures are held in memory, and the reason
// shown is the system's error of making that folder.
TEST_F(TestShellTest, AFileWhereTheIndexFolderBelongsKeepsTheSignaturesInMemory) {
  TearDown();
  home_.write("db/clamav/local.hdb", kEicarMd5Line);
  home_.write("db/index", "a file where the folder should be");
  start({});
  const Json load = loaded_status([&] { return invoke("overview"); });
  EXPECT_EQ(load["state"], "ready") << load.dump();
  EXPECT_EQ(load["index"], "not used (File exists (os error 17)); signatures held in memory");
}

// On a file system that refuses the no-replace rename, the index is still built once, moved
// into place without replacing anything, and used by the next start.
TEST_F(TestShellTest, TheIndexIsBuiltAndUsedWhereTheNoReplaceRenameIsRefused) {
  TearDown();
  home_.write("db/clamav/local.hdb", kEicarMd5Line);
  const std::vector<std::string> refused = {"--rename-noreplace", "refused"};
  start({}, "", "http://127.0.0.1:9/latest", refused);
  const Json first = loaded_status([&] { return invoke("overview"); });
  EXPECT_THAT(first["index"].get<std::string>(), StartsWith("built (first run) ")) << first.dump();
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(home_ / "db" / "index"))
    names.push_back(entry.path().filename());
  std::ranges::sort(names);
  ASSERT_FALSE(names.empty());
  EXPECT_THAT(names[0], ::testing::EndsWith(".bwx"));
  for (const std::string& name : names) EXPECT_THAT(name, Not(HasSubstr(".tmp-")));

  TearDown();
  start({}, "", "http://127.0.0.1:9/latest", refused);
  const Json second = loaded_status([&] { return invoke("overview"); });
  EXPECT_EQ(second["index"], "used " + (home_ / "db" / "index" / names[0]).string());
}

// Another program cutting the mapped index short must not end the shell: files scanned
// meanwhile carry an error instead of a clean answer, and the next start builds the index anew.
TEST_F(TestShellTest, AnIndexCutShortUnderTheShellGivesErrorsAndIsBuiltAgainAtTheNextStart) {
  const std::string body = "a file that the ClamAV hash list names\n";
  const FileDigests digests = digest_buffer(std::as_bytes(std::span(body)));
  home_.write("db/clamav/own.hdb",
              fmt::format("{}:{}:Test.Index.Named\n", to_hex(digests.md5), body.size()));
  const std::filesystem::path target = home_.write("scan-me/named.txt", body).parent_path();
  const auto wait_for_load = [&] {
    Json load;
    for (int i = 0; i < 600 && load["state"] != "ready"; ++i) {
      std::this_thread::sleep_for(100ms);
      load = parse_json(invoke("overview").body).value_or(Json())["load"];
    }
    return load;
  };
  const auto scan = [&] {
    Json report = scan_folder(target, /*quarantine=*/false);
    EXPECT_EQ(report["results"].size(), 1u) << report.dump();
    return report["results"].size() == 1 ? report["results"][0] : Json::object();
  };
  TearDown();
  start({});
  ASSERT_THAT(wait_for_load()["index"].get<std::string>(), StartsWith("built (first run) "));
  std::vector<std::filesystem::path> indexes;
  for (const auto& entry : std::filesystem::directory_iterator(home_ / "db" / "index")) {
    if (entry.path().extension() == ".bwx") indexes.push_back(entry.path());
  }
  ASSERT_EQ(indexes.size(), 1u);
  std::filesystem::resize_file(indexes[0], 0);

  Json result = scan();
  EXPECT_EQ(result["error"],
            "the signature index file shrank while in use; the ClamAV hash "
            "signatures could not be checked");
  EXPECT_EQ(result["detections"].size(), 0u);
  EXPECT_EQ(invoke("overview").status, 200);

  TearDown();
  start({});
  EXPECT_THAT(wait_for_load()["index"].get<std::string>(),
              StartsWith("built (the existing index was unusable: not an index file or cut "
                         "short) "));
  result = scan();
  EXPECT_FALSE(result.contains("error")) << result.dump();
  EXPECT_THAT(result["detections"].dump(), HasSubstr("Test.Index.Named"));
}

}  // namespace
}  // namespace brackwen
