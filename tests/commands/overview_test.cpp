/*
 * Checks the overview JSON in two states of the program. With a fresh data folder each key must be
 * there, in a fixed order, with its fallback value. With signature containers, a recorded update
 * and a scan in progress, the same call must pick up what is on disk and what is running. The
 * second test holds the large file lock to keep the scan from ending before it is observed.
 */
#include "commands/overview.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clamav/container_fixture.h"
#include "jobs/job_fixture.h"  // tests/jobs
#include "jobs/scan_job.h"
#include "jobs/signature_loading.h"
#include "scan/large_file_lock.h"
#include "support/matchers.h"

namespace brackwen {
namespace {

using ::brackwen::testing::IsOk;
using ::brackwen::testing::ScopedEnvironment;
using ::brackwen::testing::TempDir;
using ::brackwen::testing::wait_for_scan;
using ::brackwen::testing::write_eicar_hash_list;
using ::testing::ElementsAre;

// Keeps the order in which the object iterates, which lets the caller check key order as well as
// key names.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(OverviewTest, FreshDataFolderGivesEveryKeyWithItsFallback) {
  ScopedEnvironment environment;
  environment.set("BRACKWEN_CLAMD", "/nowhere/clamd");
  environment.set("BRACKWEN_FRESHCLAM", std::nullopt);
  // With no folder to search, an engine or updater installed on the machine cannot change the
  // result.
  environment.set("PATH", "/nonexistent");
  TempDir home;
  App app(home.path());
  const Json overview = overview_json(app);
  EXPECT_THAT(keys_of(overview),
              ElementsAre("version", "os", "home", "load", "signatures", "db_dir", "last_update",
                          "engine", "updater", "vault_items", "watch", "updating", "scanning"));
  EXPECT_EQ(overview["version"], "0.1.7");
  EXPECT_EQ(overview["os"], "linux");
  EXPECT_EQ(overview["home"], home.path().native());
  EXPECT_EQ(overview["load"]["state"], "loading");
  EXPECT_EQ(overview["signatures"], Json::array());
  EXPECT_EQ(overview["db_dir"], (home / "db/clamav").native());
  EXPECT_EQ(overview["last_update"], nullptr);
  // The configured path is reported with its source even though nothing exists there; only runs
  // turns false.
  EXPECT_EQ(to_compact_json(overview["engine"]),
            R"({"path":"/nowhere/clamd","source":"BRACKWEN_CLAMD","runs":false})");
  EXPECT_EQ(overview["vault_items"], 0);
  EXPECT_EQ(overview["watch"]["running"], false);
  EXPECT_EQ(overview["updating"], false);
  EXPECT_EQ(overview["scanning"], false);
  EXPECT_TRUE(std::filesystem::is_directory(home / "quarantine"));
}

TEST(OverviewTest, ListsContainersAndTheLastUpdateAndSeesARunningScan) {
  TempDir home;
  write_eicar_hash_list(home);
  home.write("db/clamav/main.CLD", ::brackwen::testing::cvd("62", {}));
  home.write("db/clamav/daily.cvd", ::brackwen::testing::cvd("27000", {}));
  home.write("engine/last-update.json",
             R"({"finished_unix": 9, "outcome": "updated", "summary": "ok"})");
  auto app = std::make_shared<App>(home.path());
  load_signatures(*app);
  // Written after the load, so it cannot affect the load state. The list below must still have two
  // entries, without this one.
  home.write("db/clamav/short.cvd", "ClamAV-VDB:too short");
  const Json overview = overview_json(*app);
  // Stops the test here on a wrong count, before the entries are indexed. They come sorted by
  // name, daily before main, although main was written first, and the upper-case extension counts
  // too.
  ASSERT_EQ(overview["signatures"].size(), 2u);
  EXPECT_EQ(overview["signatures"][0]["file"], "daily.cvd");
  EXPECT_EQ(overview["signatures"][1]["file"], "main.CLD");
  EXPECT_EQ(overview["last_update"]["outcome"], "updated");
  EXPECT_EQ(overview["load"]["state"], "ready");

  TempDir target;
  std::filesystem::resize_file(target.write("big.bin", ""), 33 * 1024 * 1024);
  {
    // While the test holds this lock the scan cannot get through big.bin, so scanning is still
    // true at the check below. Without it a quick scan could already be over.
    std::lock_guard hold(large_file_lock());
    ASSERT_THAT(request_scan(app, "folder", target.path().native(), false, false), IsOk());
    EXPECT_EQ(overview_json(*app)["scanning"], true);
  }
  // Must stay outside the block above: waiting with the lock still held would leave the scan
  // unable to finish.
  wait_for_scan(*app);
  EXPECT_EQ(overview_json(*app)["scanning"], false);
}

}  // namespace
}  // namespace brackwen
