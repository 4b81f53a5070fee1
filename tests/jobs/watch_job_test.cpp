// The watch job with the real kernel watcher on temporary folders, its commands and its
// start-up restore.
#include "jobs/watch_job.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <numeric>
#include <thread>

#include "base/utf8.h"
#include "commands/vault_commands.h"
#include "jobs/job_fixture.h"
#include "jobs/signature_loading.h"
#include "jobs/watch_folders.h"
#include "platform/os_error.h"
#include "support/matchers.h"

namespace brackwen {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::HasErrorMessage;
using ::testing::HasSubstr;
using testing::IsOk;

// Waits until `done` holds; false after `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The worker adds its folder watches on its own thread after start_watch() returns. Waits until
// it reports files by writing a clean probe file into `folder` until the probe is counted;
// returns the count after the probe.
uint64_t wait_until_watching(const App& app, const fs::path& folder) {
  const uint64_t before = app.watch_scanned->load();
  for (int attempt = 0; attempt < 20; ++attempt) {
    write_file(folder / "probe.txt", std::to_string(attempt));
    if (eventually([&] { return app.watch_scanned->load() > before; }, 2s)) {
      std::this_thread::sleep_for(1s);  // a second notice of the probe settles too
      return app.watch_scanned->load();
    }
  }
  ADD_FAILURE() << "the watch never reported " << folder;
  return before;
}

class WatchJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_.set("HOME", profile_.path().string());  // no default folder exists there
    environment_.set("USERPROFILE", std::nullopt);
    testing::write_eicar_hash_list(home_);
  }

  std::shared_ptr<App> make_app(std::vector<fs::path> extra, bool load = true) {
    auto app = std::make_shared<App>(home_.path());
    app->settings.value.watch_extra = std::move(extra);
    if (load) load_signatures(*app);
    return app;
  }

  uint64_t scanned(const App& app) const { return app.watch_scanned->load(); }

  std::deque<Json> events(const App& app) const { return app.watch_events->copy(); }

  testing::ScopedEnvironment environment_;
  testing::TempDir profile_;
  testing::TempDir home_;
  testing::TempDir watched_;
  testing::TempDir outside_;
};

TEST_F(WatchJobTest, ScansSettledFilesOnceAndMovesDetectionsIntoTheVault) {
  auto app = make_app({watched_.path()});
  ASSERT_THAT(set_watch(app, true, true), IsOk());
  const uint64_t base = wait_until_watching(*app, watched_.path());

  write_file(watched_ / "clean.txt", "nothing to see");
  write_file(watched_ / "direct.com", eicar_test_text());
  fs::create_directories(watched_ / "later/deeper");
  write_file(watched_ / "later/deeper/inside.com", eicar_test_text());
  write_file(outside_ / "renamed.com", eicar_test_text());
  fs::rename(outside_ / "renamed.com", watched_ / "renamed.com");

  ASSERT_TRUE(eventually([&] { return scanned(*app) == base + 4; })) << scanned(*app) - base;
  ASSERT_TRUE(eventually([&] { return events(*app).size() == 3; }));
  std::this_thread::sleep_for(1500ms);  // nothing is scanned twice
  EXPECT_EQ(scanned(*app), base + 4);
  for (const Json& event : events(*app)) {
    EXPECT_TRUE(event["unix"].is_number_unsigned());
    EXPECT_TRUE(event["result"].contains("quarantined")) << event.dump();
    EXPECT_FALSE(fs::exists(event["result"]["path"].get<std::string>()));
  }
  EXPECT_TRUE(fs::exists(watched_ / "clean.txt"));

  Json status = watch_status_json(*app);
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["quarantine_running"], true);
  EXPECT_EQ(status["scanned"], base + 4);
  EXPECT_EQ(status["events"].size(), 3u);
  stop_watch(*app);
}

// A catch asks for the user's attention as a scheduled scan's detection does: once for files
// that settled together, with their count, and never for clean files.
TEST_F(WatchJobTest, AsksForAttentionOncePerBatchOfCatches) {
  auto app = make_app({watched_.path()});
  std::mutex mutex;
  std::vector<uint64_t> asked;
  app->found_notifier->store([&](uint64_t found) {
    std::lock_guard lock(mutex);
    asked.push_back(found);
  });
  ASSERT_THAT(start_watch(*app, false), IsOk());
  const uint64_t base = wait_until_watching(*app, watched_.path());
  write_file(watched_ / "clean.txt", "nothing to see");
  ASSERT_TRUE(eventually([&] { return scanned(*app) == base + 1; }));
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(asked.empty());
  }

  for (const char* name : {"one.com", "two.com", "three.com"})
    write_file(watched_ / name, eicar_test_text());
  ASSERT_TRUE(eventually([&] { return events(*app).size() == 3; }));
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(mutex);
    // Written together, they settle in one batch, or at most in two when their notices
    // straddled two cycles of the loop.
    ASSERT_THAT(asked.size(), ::testing::AllOf(::testing::Ge(1u), ::testing::Le(2u)));
    EXPECT_EQ(std::accumulate(asked.begin(), asked.end(), uint64_t{0}), 3u);
  }
  EXPECT_EQ(watch_status_json(*app)["caught"], 3u);
  stop_watch(*app);
}

TEST_F(WatchJobTest, KeepsTheNewestTwoHundredEventsAndShowsUnreadableNames) {
  auto app = make_app({watched_.path()});
  ASSERT_THAT(start_watch(*app, false), IsOk());
  const uint64_t base = wait_until_watching(*app, watched_.path());
  write_file(watched_ / "bad-\xff-name.com", eicar_test_text());
  ASSERT_TRUE(eventually([&] { return scanned(*app) == base + 1; }));
  for (int i = 0; i < 200; ++i)
    write_file(watched_ / fmt::format("{:03}.com", i), eicar_test_text());
  ASSERT_TRUE(eventually([&] { return scanned(*app) == base + 201; })) << scanned(*app) - base;
  std::deque<Json> list = events(*app);
  ASSERT_EQ(list.size(), 200u);
  for (const Json& event : list) {
    EXPECT_THAT(event["result"]["path"].get<std::string>(), ::testing::Not(HasSubstr("bad-")));
  }

  // The oldest event, pushed out now, showed the name with U+FFFD.
  stop_watch(*app);
  app->watch_events->store({});
  ASSERT_THAT(start_watch(*app, false), IsOk());
  wait_until_watching(*app, watched_.path());
  write_file(watched_ / "bad-\xfe.com", eicar_test_text());
  ASSERT_TRUE(eventually([&] { return events(*app).size() == 1; }));
  EXPECT_EQ(events(*app).front()["result"]["path"], display(watched_ / "bad-\xfe.com"));
  EXPECT_THAT(to_compact_json(watch_status_json(*app)), HasSubstr("bad-\xef\xbf\xbd.com"));
  stop_watch(*app);
}

TEST_F(WatchJobTest, NeverWatchesIntoTheDataFolderInsideAWatchedFolder) {
  testing::TempDir outer;
  const fs::path data = outer / "data";
  fs::create_directories(data / "db/hashes");
  fs::copy_file(home_ / "db/hashes/own.txt", data / "db/hashes/own.txt");
  auto app = std::make_shared<App>(data);
  app->settings.value.watch_extra = {outer.path()};
  load_signatures(*app);
  ASSERT_THAT(start_watch(*app, true), IsOk());
  const uint64_t base = wait_until_watching(*app, outer.path());

  write_file(data / "db/planted.com", eicar_test_text());
  fs::create_directories(data / "reports/new");
  write_file(data / "reports/new/planted.com", eicar_test_text());
  write_file(outer / "caught.com", eicar_test_text());
  ASSERT_TRUE(eventually([&] { return events(*app).size() == 1; }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(scanned(*app), base + 1);  // neither the planted files nor the vault's own files
  EXPECT_TRUE(fs::exists(data / "db/planted.com"));
  stop_watch(*app);
}

TEST_F(WatchJobTest, AFileJustRestoredFromTheVaultIsLeftWhereItIsOnce) {
  auto app = make_app({watched_.path()});
  ASSERT_THAT(start_watch(*app, true), IsOk());
  wait_until_watching(*app, watched_.path());
  const fs::path file = watched_ / "sample.com";
  write_file(file, eicar_test_text());
  ASSERT_TRUE(eventually([&] { return events(*app).size() == 1; }));
  const std::string id = events(*app).front()["result"]["quarantined"];
  ASSERT_FALSE(fs::exists(file));

  ASSERT_THAT(restore_from_vault(*app, id), IsOk());
  ASSERT_TRUE(eventually([&] { return events(*app).size() == 2; }));
  EXPECT_FALSE(events(*app).front()["result"].contains("quarantined"));
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(fs::exists(file));

  // Only once: the next change of the same file is handled as usual.
  write_file(file, eicar_test_text());
  ASSERT_TRUE(eventually([&] { return events(*app).size() == 3; }));
  EXPECT_TRUE(events(*app).front()["result"].contains("quarantined"));
  EXPECT_FALSE(fs::exists(file));
  stop_watch(*app);
}

// A link made in a watched folder is not followed: the detection behind it is neither reported
// nor moved. A detection that cannot be moved stays and says why.
TEST_F(WatchJobTest, ADetectionLeftInPlaceSaysWhy) {
  auto app = make_app({watched_.path()});
  ASSERT_THAT(start_watch(*app, true), IsOk());
  wait_until_watching(*app, watched_.path());
  fs::create_directory(outside_ / "linked");
  write_file(outside_ / "linked/reached.com", eicar_test_text());
  fs::create_directory_symlink(outside_ / "linked", watched_ / "link");
  write_file(watched_ / "after-the-link.com", eicar_test_text());
  ASSERT_TRUE(eventually([&] { return events(*app).size() == 1; }));
  EXPECT_EQ(events(*app).front()["result"]["path"], display(watched_ / "after-the-link.com"));
  EXPECT_TRUE(fs::exists(outside_ / "linked/reached.com"));
  stop_watch(*app);

  // No usable vault folder: every detection stays and says so, as in a scan.
  fs::remove_all(home_ / "quarantine");
  write_file(home_ / "quarantine", "not a folder");
  ASSERT_THAT(start_watch(*app, true), IsOk());
  wait_until_watching(*app, watched_.path());
  write_file(watched_ / "stays.com", eicar_test_text());
  ASSERT_TRUE(eventually([&] { return events(*app).size() == 2; }));
  const Json result = events(*app).front()["result"];
  EXPECT_THAT(result.value("error", ""), ::testing::StartsWith("not quarantined: "));
  EXPECT_FALSE(result.contains("quarantined"));
  EXPECT_TRUE(fs::exists(watched_ / "stays.com"));
  stop_watch(*app);
}

TEST_F(WatchJobTest, TheSettingsDuringTheSignatureLoadDecideWhatStartsAfterIt) {
  // On at start, switched off while the signatures load: nothing starts once they are in.
  auto app = make_app({watched_.path()}, /*load=*/false);
  app->settings.value.watch_on = true;
  app->settings.value.watch_quarantine = true;
  std::thread restore([app] { restore_watch(app); });
  ASSERT_THAT(set_watch(app, false, false), IsOk());
  load_signatures(*app);
  restore.join();
  EXPECT_FALSE(app->watch_job.copy().has_value());

  // Switched on while they load for the first time: the watch is coming, then runs with the
  // settings of that moment.
  auto later = make_app({watched_.path()}, /*load=*/false);
  Result<Json> on = set_watch(later, true, true);
  ASSERT_THAT(on, IsOk());
  EXPECT_EQ((*on)["on"], true);
  EXPECT_EQ((*on)["running"], false);
  EXPECT_EQ((*on)["error"], nullptr);
  load_signatures(*later);
  EXPECT_TRUE(eventually([&] { return watch_status_json(*later)["running"] == true; }));
  EXPECT_EQ(watch_status_json(*later)["quarantine_running"], true);
  stop_watch(*later);
}

TEST_F(WatchJobTest, StartingReplacesAndStopsTheJobInTheSlot) {
  auto app = make_app({watched_.path()});
  ASSERT_THAT(start_watch(*app, false), IsOk());
  const WatchJob first = *app->watch_job.copy();
  ASSERT_THAT(start_watch(*app, true), IsOk());  // no stop_watch() in between
  EXPECT_TRUE(first.stop->load());
  EXPECT_TRUE(eventually([&] { return first.ended->load(); }));
  EXPECT_EQ(watch_status_json(*app)["quarantine_running"], true);
  stop_watch(*app);
  EXPECT_EQ(watch_status_json(*app)["running"], false);
}

TEST_F(WatchJobTest, AWorkerThatCannotWatchItsFolderEndsWithItsError) {
  const fs::path doomed = outside_ / "doomed";
  fs::create_directory(doomed);
  auto app = make_app({doomed, watched_.path()});
  std::function<void()> first_body;
  const auto keep = [&](std::function<void()> body) -> Status {
    first_body = std::move(body);
    return {};
  };

  // The folder goes between the listing and the worker's start.
  ASSERT_THAT(start_watch(*app, false, keep), IsOk());
  fs::remove(doomed);
  std::thread(first_body).join();
  Json status = watch_status_json(*app);
  EXPECT_EQ(status["running"], false);
  EXPECT_THAT(status["error"].get<std::string>(), HasSubstr("watching " + doomed.string()));
  EXPECT_EQ(status["folders"].size(), 2u);  // the failed job's list stays shown

  // A worker that was replaced before it failed leaves the newer job's state alone.
  fs::create_directory(doomed);
  ASSERT_THAT(start_watch(*app, false, keep), IsOk());
  fs::remove(doomed);
  ASSERT_THAT(start_watch(*app, false), IsOk());
  std::thread(first_body).join();
  status = watch_status_json(*app);
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["error"], nullptr);
  stop_watch(*app);
}

TEST_F(WatchJobTest, RefusalsSaveTheSettingsLeaveNoJobAndStayInTheError) {
  auto app = make_app({watched_.path()}, /*load=*/false);
  app->load_status.store(NoSignaturesStatus{});
  EXPECT_THAT(set_watch(app, true, false), HasErrorMessage("signatures are not loaded yet"));
  EXPECT_TRUE(read_settings(home_.path()).watch_on);
  EXPECT_FALSE(app->watch_job.copy().has_value());
  EXPECT_EQ(watch_status_json(*app)["error"], "signatures are not loaded yet");

  load_signatures(*app);
  ASSERT_THAT(set_watch(app, true, false), IsOk());
  EXPECT_EQ(watch_status_json(*app)["error"], nullptr);
  Result<Json> removed = remove_watch_folder(app, watched_.path().string() + "/");
  EXPECT_THAT(removed, HasErrorMessage("no folders to watch"));
  EXPECT_FALSE(app->watch_job.copy().has_value());
  EXPECT_EQ(watch_status_json(*app)["error"], "no folders to watch");
  const Settings saved = read_settings(home_.path());
  EXPECT_TRUE(saved.watch_on);
  EXPECT_TRUE(saved.watch_extra.empty());
  EXPECT_THAT(saved.watch_removed, ElementsAre(fs::path(watched_.path().string() + "/")));

  Result<Json> added = add_watch_folder(app, watched_.path().string());
  ASSERT_THAT(added, IsOk());
  EXPECT_EQ((*added)["running"], true);
  EXPECT_TRUE(read_settings(home_.path()).watch_removed.empty());
  Result<Json> off = set_watch(app, false, false);
  ASSERT_THAT(off, IsOk());
  EXPECT_EQ((*off)["running"], false);
  EXPECT_EQ((*off)["since_unix"], nullptr);
  ASSERT_THAT(remove_watch_folder(app, watched_.path().string()), IsOk());
  EXPECT_THAT(set_watch(app, true, false), HasErrorMessage("no folders to watch"));
  ASSERT_THAT(set_watch(app, false, false), IsOk());  // switching off clears the error
  EXPECT_EQ(watch_status_json(*app)["error"], nullptr);
}

// A save that fails fails no command: the change is in effect and answered as usual, and the
// watch's error says that it will not outlive the program, until a save succeeds.
TEST_F(WatchJobTest, SettingsThatCannotBeSavedShowAsTheWatchsError) {
  auto app = make_app({watched_.path()});
  // A folder in the file's place: not even root can rename a file over it.
  const fs::path settings_file = home_ / "app-settings.json";
  fs::create_directories(settings_file);
  const std::string unsaved = "the settings could not be saved to " + settings_file.string() +
                              ": " + os_error(EISDIR).full_text() +
                              "; they hold until Brackwen closes";
  auto on = set_watch(app, true, false);
  ASSERT_THAT(on, IsOk());
  EXPECT_EQ((*on)["error"], unsaved);
  EXPECT_TRUE(app->watch_job.copy().has_value());
  auto off = set_watch(app, false, false);
  ASSERT_THAT(off, IsOk());
  EXPECT_EQ((*off)["error"], unsaved);
  EXPECT_FALSE(app->watch_job.copy().has_value());
  auto added = add_watch_folder(app, outside_.path().string());
  ASSERT_THAT(added, IsOk());
  EXPECT_EQ((*added)["error"], unsaved);
  EXPECT_THAT(app->settings.copy().watch_extra, ElementsAre(watched_.path(), outside_.path()));

  fs::remove(settings_file);
  auto saved = remove_watch_folder(app, outside_.path().string());
  ASSERT_THAT(saved, IsOk());
  EXPECT_EQ((*saved)["error"], nullptr);
  EXPECT_EQ(read_settings(home_.path()), app->settings.copy());
}

TEST_F(WatchJobTest, FolderEditsFollowFolderIdentity) {
  const fs::path downloads = profile_ / "Downloads";
  fs::create_directory(downloads);
  auto app = make_app({}, /*load=*/false);  // the watch is off: nothing is started
  ASSERT_THAT(remove_watch_folder(app, downloads.string()), IsOk());
  EXPECT_THAT(app->settings.copy().watch_removed, ElementsAre(downloads));
  EXPECT_TRUE(watch_folder_list(*app).empty());

  fs::create_directory(profile_ / "downloads");
  fs::create_directories(outside_ / "in\\one");
  fs::create_directories(outside_ / "in/one");
  ASSERT_THAT(add_watch_folder(app, downloads.string() + "/./"), IsOk());
  ASSERT_THAT(add_watch_folder(app, downloads.string()), IsOk());  // the same folder
  ASSERT_THAT(add_watch_folder(app, profile_.path().string() + "/downloads"), IsOk());
  ASSERT_THAT(add_watch_folder(app, (outside_ / "in\\one").string()), IsOk());
  ASSERT_THAT(add_watch_folder(app, (outside_ / "in/one").string()), IsOk());
  const Settings settings = app->settings.copy();
  EXPECT_TRUE(settings.watch_removed.empty());
  EXPECT_THAT(settings.watch_extra,
              ElementsAre(fs::path(downloads.string() + "/./"), profile_.path() / "downloads",
                          outside_ / "in\\one", outside_ / "in/one"));
  EXPECT_THAT(watch_folder_list(*app), ElementsAre(downloads, profile_ / "downloads",
                                                   outside_ / "in\\one", outside_ / "in/one"));
  EXPECT_EQ(read_settings(home_.path()).watch_extra, settings.watch_extra);
}

TEST_F(WatchJobTest, RestoreStartsAWatchThatWasOnAndRecordsWhyItCouldNot) {
  {
    auto app = make_app({watched_.path()});
    app->settings.value.watch_on = true;
    app->settings.value.watch_quarantine = true;
    restore_watch(app);
    EXPECT_EQ(watch_status_json(*app)["running"], true);
    EXPECT_EQ(watch_status_json(*app)["quarantine_running"], true);
    stop_watch(*app);
  }
  {
    auto app = make_app({watched_.path()}, /*load=*/false);
    app->settings.value.watch_on = true;
    app->load_status.store(NoSignaturesStatus{});
    restore_watch(app);
    EXPECT_EQ(app->watch_error->copy(), "signatures are not loaded yet");
    EXPECT_FALSE(app->watch_job.copy().has_value());
  }
}

}  // namespace
}  // namespace brackwen
