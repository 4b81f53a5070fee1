// The folder watch driven through the test shell: its commands, its restart with the program, and
// what it does with links, the data folder and the system's watch limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "commands/test_files.h"
#include "platform/files.h"
#include "platform/process.h"
#include "shell/test_shell_fixture.h"  // tests/shell
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using namespace std::chrono_literals;
using namespace shell_test;
using ::brackwen::testing::IsOk;
using ::testing::Not;
using ::testing::StartsWith;

// The test calls the fixture's TearDown() and start() itself, twice, with the same home_ and the
// same HOME. The second start therefore finds whatever the first run saved, which is what the last
// checks read.
TEST_F(TestShellTest, AWatchThatWasOnComesBackAtTheNextStartAndIsDrivenByItsCommands) {
  TearDown();
  testing::TempDir profile;
  testing::TempDir watched;
  const std::string eicar =
      R"(X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*)";
  // This list entry gives the detection the name checked below. The digest has to fit the exact
  // bytes of `eicar`, so changing one without the other ends the detection.
  home_.write("db/hashes/own.txt",
              "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f Eicar-Own\n");
  home_.write("app-settings.json", Json({{"watch_on", true},
                                         {"watch_quarantine", false},
                                         {"watch_extra", {watched.path().string()}},
                                         {"watch_removed", Json::array()}})
                                       .dump());
  start({{"HOME", profile.path().string()}});

  // HOME is an empty folder, so the extra folder from the settings is the only one expected in the
  // list.
  const auto status = [&] { return invoke("watch_status"); };
  Json watching = poll_until(status, [](const Json& v) { return v["running"] == true; });
  ASSERT_EQ(watching["running"], true) << watching.dump();
  EXPECT_EQ(watching["folders"], Json::array({watched.path().string()}));

  std::this_thread::sleep_for(1s);  // the worker adds its folder watches after it is running
  watched.write("caught.com", eicar);
  // The condition wants exactly one event. Writing the file a second time could carry the count
  // past 1 and leave the poll waiting in vain.
  Json caught = poll_until([&] { return invoke("overview"); },
                           [](const Json& v) { return v["watch"]["events"].size() == 1; });
  EXPECT_EQ(caught["watch"]["scanned"], 1) << caught.dump();
  EXPECT_EQ(caught["watch"]["events"][0]["result"]["detections"][0]["name"], "Eicar-Own");

  // Both values are the opposite of what app-settings.json started with, so finding them after the
  // restart proves that they were saved and not just read from the first file.
  HttpReply off = invoke("watch_set", R"({"on":false,"quarantine":true})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ((*parse_json(off.body))["running"], false);
  // A string in place of the boolean is a bad request.
  EXPECT_EQ(invoke("watch_set", R"({"on":"yes","quarantine":true})").status, 400);
  testing::TempDir later;
  // Json::array compares in order, so the new folder must come after the one already there.
  HttpReply added = invoke("watch_add_folder", Json{{"folder", later.path().string()}}.dump());
  EXPECT_EQ((*parse_json(added.body))["extra"],
            Json::array({watched.path().string(), later.path().string()}));

  TearDown();
  start({{"HOME", profile.path().string()}});
  // A watch that stays off cannot be polled for, so the shell gets a fixed time in which it could
  // wrongly start one. The count of 0 belongs to the new run; the first run had reached 1.
  std::this_thread::sleep_for(1s);
  Json after = *parse_json(invoke("watch_status").body);
  EXPECT_EQ(after["on"], false);
  EXPECT_EQ(after["quarantine"], true);
  EXPECT_EQ(after["running"], false);
  EXPECT_EQ(after["scanned"], 0);
}

TEST_F(TestShellTest, AWatchedFolderTurnedIntoALinkNeverLeadsTheWatchIntoTheDataFolder) {
  TearDown();
  testing::TempDir profile;
  testing::TempDir place;
  const std::filesystem::path swapped = place / "swapped";
  const std::filesystem::path kept = place / "kept";
  std::filesystem::create_directories(swapped);
  std::filesystem::create_directories(kept);
  write_watching_data_folder(home_, {swapped.string(), kept.string()});
  start({{"HOME", profile.path().string()}});
  const auto status = [&] { return invoke("watch_status"); };
  ASSERT_EQ(poll_until(status, [](const Json& v) { return v["running"] == true; })["running"],
            true);
  // This catch proves that the folder is really watched before it is swapped. Without it, the
  // silence checked later would prove nothing.
  write_until_caught(status, swapped / "first.com");

  // The folder is moved away and a link to the data folder put in its place; a folder made in
  // the moved tree has the name of one in the data folder.
  std::filesystem::rename(swapped, place / "swapped.old");
  std::filesystem::create_directory_symlink(home_.path(), swapped);
  // An inotify watch stays with the folder it was set on, even after a rename. The moved tree can
  // thus still report a new "db" under the old name, and swapped/db now resolves through the link
  // to the data folder's own db.
  std::filesystem::create_directories(place / "swapped.old/db");
  ASSERT_THAT(write_file(place / "swapped.old/db/new.com", eicar_test_text()), IsOk());
  // A catch in the untouched folder shows that the watch survived the swap. The pause after it
  // leaves time for a wrong step into the data folder, and the status is read again so that late
  // events are included.
  Json watching = write_until_caught(status, kept / "caught.com");
  std::this_thread::sleep_for(2s);
  watching = *parse_json(status().body);
  EXPECT_EQ(watching["running"], true);
  EXPECT_EQ(watching["error"], swapped.string() + " has become a link; not watched");
  EXPECT_TRUE(std::filesystem::exists(home_ / "db/yara/eicar.yar"));
  EXPECT_TRUE(std::filesystem::exists(home_ / "db/hashes/own.txt"));
  for (const Json& event : watching["events"]) {  // first.com was caught before the swap
    EXPECT_THAT(event["result"]["path"].get<std::string>(),
                ::testing::Not(StartsWith((swapped / "db").string())));
  }

  // After a restart the link is still not followed; the other folder is watched as before.
  TearDown();
  // This time the link is there from the start, so the refusal comes from where the folder lies
  // and has another message than the one for a folder that becomes a link during the run.
  start({{"HOME", profile.path().string()}});
  // The worker reports the refused folder just after the job counts as running.
  watching = poll_until(status, [](const Json& v) { return !v["error"].is_null(); });
  EXPECT_EQ(watching["running"], true);
  EXPECT_EQ(watching["error"],
            swapped.string() + " lies inside " + home_.path().string() + "; not watched");
  // The test text stands in a comment line, so the rule file would be detected if the watch ever
  // reached it.
  home_.write("db/yara/later.yar", std::string("// ") + eicar_test_text() + "\n");
  write_until_caught(status, kept / "second.com");
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(std::filesystem::exists(home_ / "db/yara/later.yar"));
  EXPECT_TRUE(std::filesystem::exists(home_ / "db/yara/eicar.yar"));
  const Json vault = *parse_json(invoke("vault_list").body);
  for (const Json& item : vault["items"]) {
    EXPECT_THAT(item["original_path"].get<std::string>(),
                ::testing::Not(StartsWith(home_.path().string())));
  }
}

// The watch limit of a user namespace of the shell's own is lowered to two: the watched folder
// and its one subfolder. A folder made later gets no watch, and the watch goes on without it.
TEST_F(TestShellTest, TheWatchLimitLeavesTheWatchedFoldersWatchedAndSaysSo) {
  // Some systems do not let ordinary users create user namespaces. Running `true` in one finds
  // that out before the fixture's shell is stopped.
  Result<CapturedRun> probe =
      run_captured({.program = "/usr/bin/unshare", .arguments = {"-U", "-r", "true"}}, 20s);
  if (!probe || !probe->status.success()) GTEST_SKIP() << "no user namespace here";
  TearDown();
  testing::TempDir profile;
  testing::TempDir watched;
  std::filesystem::create_directories(watched / "inner");
  write_watching_data_folder(home_, {watched.path().string()});
  // The limit is set per user namespace, and -r maps the caller to root there so that it may write
  // it. sh gets the real command as $0 and its arguments as $@, and exec replaces sh with it.
  // Because of &&, the shell does not start at all when the limit could not be set.
  start({{"HOME", profile.path().string()}}, "", "http://127.0.0.1:9/latest", {},
        {"/usr/bin/unshare", "-U", "-r", "sh", "-c",
         "echo 2 > /proc/sys/user/max_inotify_watches && exec \"$0\" \"$@\""});
  const auto status = [&] { return invoke("watch_status"); };
  ASSERT_EQ(poll_until(status, [](const Json& v) { return v["running"] == true; })["running"],
            true);
  // A catch in the subfolder shows that it holds the second of the two watches, so none is left
  // for the next folder.
  write_until_caught(status, watched / "inner/first.com");

  std::filesystem::create_directories(watched / "later");
  Json limited = poll_until(status, [](const Json& v) { return !v["error"].is_null(); });
  EXPECT_EQ(limited["error"],
            "too many folders to watch: the system allows 2 (raise fs.inotify.max_user_watches)");
  EXPECT_EQ(limited["running"], true);
  Json still = write_until_caught(status, watched / "inner/second.com");
  EXPECT_EQ(still["running"], true);
  EXPECT_EQ(still["events"].size(), 2u);
}

// Each refusal is a 500 whose body is the bare message, and a refused folder must leave no trace
// in the settings.
TEST_F(TestShellTest, WatchAddFolderRefusesWhatNoWatchCanUse) {
  const std::filesystem::path file = home_.write("plain.txt", "x");
  // The path has 5,001 bytes, well past the 4,095 allowed.
  const std::string too_long = "/" + std::string(5000, 'a');
  const std::vector<std::pair<std::string, std::string>> refused = {
      {(home_ / "missing").string(), (home_ / "missing").string() + " does not exist"},
      {file.string(), file.string() + " is not a folder"},
      {too_long, "the folder's path is longer than the system allows (4095 bytes)"},
  };
  for (const auto& [folder, message] : refused) {
    HttpReply reply = invoke("watch_add_folder", Json{{"folder", folder}}.dump());
    // Only the start of the path is printed, as the long one would flood the test's output.
    EXPECT_EQ(reply.status, 500) << folder.substr(0, 80);
    EXPECT_EQ(reply.body, message);
  }
  EXPECT_EQ(invoke("watch_remove_folder", Json{{"folder", too_long}}.dump()).body,
            "the folder's path is longer than the system allows (4095 bytes)");
  EXPECT_EQ((*parse_json(invoke("watch_status").body))["extra"], Json::array());
  // No settings file may appear, which shows that the refused calls saved nothing, not even an
  // empty list.
  EXPECT_FALSE(std::filesystem::exists(home_ / "app-settings.json"));
}

}  // namespace
}  // namespace brackwen
