/*
 * Runs load_signatures over small temporary data folders and checks the two things it leaves in
 * the App: the load status and the engines. The loading tests fill or empty the database folders,
 * load, and compare the state (no-signatures, ready or failed) with whether engines are present.
 * Loading again on the same App shows what a reload keeps, and holding signature_load shows that
 * loads take turns.
 */
#include "jobs/signature_loading.h"

#include <gtest/gtest.h>

#include <thread>

#include "job_fixture.h"
#include "scan/scan_engines.h"

namespace brackwen {
namespace {

using ::brackwen::testing::TempDir;
using ::brackwen::testing::write_eicar_hash_list;

TEST(SignatureLoadingTest, NothingToLoadGivesNoSignatures) {
  TempDir home;
  // A stray file in the database folder counts as nothing to load, not as a failed load.
  home.write("db/clamav/readme.txt", "not a database");
  App app(home.path());
  load_signatures(app);
  EXPECT_EQ(to_compact_json(load_status_to_value(app.load_status.copy())),
            R"({"state":"no-signatures"})");
  EXPECT_EQ(app.current_engines(), nullptr);
}

TEST(SignatureLoadingTest, OwnHashListOrEmptyRuleFolderIsReady) {
  for (bool rules : {false, true}) {
    SCOPED_TRACE(rules ? "empty rule folder" : "own hash list");
    TempDir home;
    if (rules) {
      // The folder alone is enough: the YARA engine then exists without a rule file in it.
      std::filesystem::create_directories(home / "db/yara");
    } else {
      write_eicar_hash_list(home);
    }
    App app(home.path());
    load_signatures(app);
    const Json status = load_status_to_value(app.load_status.copy());
    EXPECT_EQ(status["state"], "ready");
    EXPECT_EQ(status["index"], nullptr);
    EXPECT_EQ(status["lines"].size(), 1u);
    ASSERT_NE(app.current_engines(), nullptr);
    EXPECT_EQ(app.current_engines()->yara.has_value(), rules);
  }
}

TEST(SignatureLoadingTest, FailedReloadKeepsTheEnginesAndEmptyReloadClearsThem) {
  TempDir home;
  write_eicar_hash_list(home);
  App app(home.path());
  load_signatures(app);
  const auto loaded = app.current_engines();
  ASSERT_NE(loaded, nullptr);

  // The bytes ff fe cannot begin valid UTF-8, so this list fails the load although the good list
  // is still there.
  home.write("db/hashes/broken.txt", "\xff\xfe not text");
  load_signatures(app);
  const Json failed = load_status_to_value(app.load_status.copy());
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_NE(failed["error"].get<std::string>().find("broken.txt"), std::string::npos);
  // Compares pointers: the very same engines stay, not an equal rebuilt set.
  EXPECT_EQ(app.current_engines(), loaded);

  std::filesystem::remove_all(home / "db");
  load_signatures(app);
  EXPECT_EQ(load_status_to_value(app.load_status.copy())["state"], "no-signatures");
  EXPECT_EQ(app.current_engines(), nullptr);
}

TEST(SignatureLoadingTest, LoadsNeverOverlap) {
  TempDir home;
  write_eicar_hash_list(home);
  App app(home.path());
  std::unique_lock running(app.signature_load);  // stands for a load under way
  std::thread second([&app] { load_signatures(app); });
  // Gives the second thread time to reach the lock; checked at once, the engines would be null in
  // any case.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(app.current_engines(), nullptr) << "a second load ran beside the first";
  running.unlock();
  second.join();
  EXPECT_NE(app.current_engines(), nullptr);
  EXPECT_EQ(load_status_to_value(app.load_status.copy())["state"], "ready");
}

TEST(AppTest, DataFolderThatCannotBeMadeStillGivesAWorkingApp) {
  TempDir parent;
  parent.write("blocked", "a file where the folder should be");
  // A path below a regular file cannot be created, whatever the user's rights.
  App app(parent / "blocked" / "home");
  EXPECT_EQ(app.settings.copy(), Settings{});
  EXPECT_EQ(app.last_report.copy(), std::nullopt);
  EXPECT_TRUE(is_loading(app.load_status.copy()));
}

}  // namespace
}  // namespace brackwen
