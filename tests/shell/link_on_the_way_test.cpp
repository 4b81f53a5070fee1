// Moves, restores and the watch from outside, with a folder on the way to a file swapped for a
// link after the file was seen: the program acts only on the file it saw, beneath the folder
// it held, and never through a link.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/json.h"
#include "commands/test_files.h"
#include "platform/files.h"
#include "shell/test_shell_fixture.h"  // tests/shell
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using namespace std::chrono_literals;
using namespace shell_test;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The temporary folder by its canonical path, as the program records the places of files.
std::filesystem::path canonical_of(const testing::TempDir& place) {
  return std::filesystem::canonical(place.path());
}

bool has_event_for(const Json& status, const std::filesystem::path& file) {
  for (const Json& event : status["events"]) {
    if (event["result"]["path"] == file.string()) return true;
  }
  return false;
}

// The paths of the events' results.
std::vector<std::string> event_paths(const Json& status) {
  std::vector<std::string> paths;
  for (const Json& event : status["events"]) paths.push_back(event["result"]["path"]);
  return paths;
}

void make_sparse_file(const std::filesystem::path& path, uint64_t size) {
  ASSERT_TRUE(write_file(path, "").has_value());
  std::filesystem::resize_file(path, size);
}

class LinkOnTheWayTest : public TestShellVaultTest {
 protected:
  std::vector<std::string> vault_paths() {
    std::vector<std::string> paths;
    Json listed = *parse_json(invoke("vault_list").body);
    for (const Json& item : listed["items"]) paths.push_back(item["original_path"]);
    return paths;
  }

  // Starts the shell watching `folders` (moving detections) and waits until it runs.
  void start_watching(const std::vector<std::string>& folders) {
    write_watching_data_folder(home_, folders);
    start({{"HOME", profile_.path().string()}});
    ASSERT_EQ(poll_until([&] { return invoke("watch_status"); },
                         [](const Json& v) { return v["running"] == true; })["running"],
              true);
  }

  Json watch_status() { return *parse_json(invoke("watch_status").body); }

  testing::TempDir profile_;
  testing::TempDir place_;
  const std::filesystem::path base_ = canonical_of(place_);
};

// The watched folder's parent becomes a link to a folder with the same names in it. The watch
// goes on in the folder it watches, under the path it was given, and never reaches through
// that path into the other folder.
TEST_F(LinkOnTheWayTest, TheWatchStaysInItsFolderWhenTheFolderAboveItBecomesALink) {
  const std::filesystem::path watched = base_ / "drop/W";
  std::filesystem::create_directories(watched);
  place_.write("victim/W/precious.com", eicar_test_text());
  place_.write("victim/W/sub/inner.com", eicar_test_text());
  start_watching({watched.string()});
  const auto status = [&] { return invoke("watch_status"); };
  write_until_caught(status, watched / "first.com");

  std::filesystem::rename(base_ / "drop", base_ / "drop.old");
  std::filesystem::create_directory_symlink(base_ / "victim", base_ / "drop");
  const std::filesystem::path old_tree = base_ / "drop.old/W";
  ASSERT_TRUE(write_file(old_tree / "precious.com", "a clean file").has_value());
  std::filesystem::create_directories(old_tree / "sub");
  ASSERT_TRUE(write_file(old_tree / "sub/clean.txt", "a clean file").has_value());
  // A detection made last in the watched folder: once it is reported, the rest was handled.
  ASSERT_TRUE(write_file(old_tree / "late.com", eicar_test_text()).has_value());
  poll_until(status, [&](const Json& v) { return has_event_for(v, watched / "late.com"); });
  std::this_thread::sleep_for(1s);

  const Json watching = watch_status();
  EXPECT_THAT(event_paths(watching), UnorderedElementsAre((watched / "first.com").string(),
                                                          (watched / "late.com").string()));
  EXPECT_EQ(read_file(base_ / "victim/W/precious.com"), eicar_test_text());
  EXPECT_EQ(read_file(base_ / "victim/W/sub/inner.com"), eicar_test_text());
  EXPECT_FALSE(std::filesystem::exists(old_tree / "late.com"));
  // Each item records where its file really lay, so a restore puts it back there.
  EXPECT_THAT(vault_paths(), UnorderedElementsAre((base_ / "drop/W/first.com").string(),
                                                  (old_tree / "late.com").string()));
}

// A link to a file and a link to a folder made in a watched folder: neither is read.
TEST_F(LinkOnTheWayTest, TheWatchScansNothingReachedThroughALink) {
  const std::filesystem::path watched = base_ / "watched";
  std::filesystem::create_directories(watched);
  place_.write("outside/file.com", eicar_test_text());
  place_.write("outside/folder/inner.com", eicar_test_text());
  start_watching({watched.string()});
  const auto status = [&] { return invoke("watch_status"); };
  write_until_caught(status, watched / "first.com");

  std::filesystem::create_symlink(base_ / "outside/file.com", watched / "file-link.com");
  std::filesystem::create_directory_symlink(base_ / "outside/folder", watched / "folder-link");
  write_until_caught(status, watched / "late.com");
  std::this_thread::sleep_for(1s);

  EXPECT_THAT(event_paths(watch_status()), UnorderedElementsAre((watched / "first.com").string(),
                                                                (watched / "late.com").string()));
  EXPECT_EQ(read_file(base_ / "outside/file.com"), eicar_test_text());
  EXPECT_EQ(read_file(base_ / "outside/folder/inner.com"), eicar_test_text());
}

// A folder on the way to a moved file's place is replaced by a link, at the file's own folder
// or higher up: the restore writes nothing and names the link; once the folder is back, the same
// restore succeeds.
TEST_F(LinkOnTheWayTest, ARestoreRefusesAFolderOnTheWayThatIsNowALink) {
  start_knowing({{sha256_hex(eicar_test_text()), "Eicar-Own"}});
  struct Case {
    std::string swapped;  // the folder replaced by a link
    std::string target;   // where the link leads
  };
  for (const Case& swap : {Case{"shared/V", "autostart/V"}, Case{"shared", "autostart"}}) {
    SCOPED_TRACE(swap.swapped);
    place_.write("shared/V/evil.com", eicar_test_text());
    std::filesystem::create_directories(base_ / "autostart/V");
    const Json report = scan_folder(base_ / "shared/V", /*quarantine=*/true);
    ASSERT_EQ(report["results"].size(), 1u) << report.dump();
    const Json id = report["results"][0]["quarantined"];
    ASSERT_TRUE(id.is_string()) << report.dump();

    const std::filesystem::path swapped = base_ / swap.swapped;
    std::filesystem::rename(swapped, swapped.string() + ".old");
    std::filesystem::create_directory_symlink(base_ / swap.target, swapped);
    HttpReply refused = invoke("vault_restore", Json{{"id", id}}.dump());
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, swapped.string() + " is now a link; not restored");
    EXPECT_TRUE(std::filesystem::is_empty(base_ / "autostart/V"));
    EXPECT_EQ(vault_paths().size(), 1u);

    std::filesystem::remove(swapped);
    std::filesystem::rename(swapped.string() + ".old", swapped);
    HttpReply restored = invoke("vault_restore", Json{{"id", id}}.dump());
    EXPECT_EQ(restored.status, 200) << restored.body;
    EXPECT_EQ(read_file(base_ / "shared/V/evil.com"), eicar_test_text());
    std::filesystem::remove_all(base_ / "shared");
    std::filesystem::remove_all(base_ / "autostart");
  }
}

// Right after the listing, the scanned folder's parent becomes a link to a folder holding a
// file of the same name and bytes: the vault step moves neither file.
TEST_F(LinkOnTheWayTest, AScanMovesNoFileItDidNotRead) {
  start_knowing({{sha256_hex(eicar_test_text()), "Eicar-Own"}});
  const std::filesystem::path root = base_ / "drop/V";
  place_.write("drop/V/e.com", eicar_test_text());
  place_.write("collection/V/e.com", eicar_test_text());
  // Large clean files keep the scan busy after the detection is read; they are read one at a
  // time, and after it in the list.
  for (const char* name : {"x1.bin", "x2.bin", "x3.bin"}) make_sparse_file(root / name, 100 << 20);
  HttpReply started = invoke(
      "scan_start",
      Json{{"kind", "folder"}, {"folder", root.string()}, {"quarantine", true}, {"official", false}}
          .dump());
  ASSERT_EQ(started.status, 200) << started.body;
  Json status;
  for (int i = 0; i < 20000; ++i) {
    status = *parse_json(invoke("scan_status").body);
    if (status["listing"] == false && status["infected"] == 1) break;
    std::this_thread::sleep_for(1ms);
  }
  std::filesystem::rename(base_ / "drop", base_ / "drop.old");
  std::filesystem::create_directory_symlink(base_ / "collection", base_ / "drop");
  status = *parse_json(invoke("scan_status").body);
  ASSERT_EQ(status["phase"], "scanning") << "the scan ended before the swap: " << status.dump();

  Json report = wait_until_idle("scan_status")["report"];
  ASSERT_GE(report["results"].size(), 1u) << report.dump();
  const Json& detected = report["results"][0];
  ASSERT_EQ(detected["path"], (root / "e.com").string()) << report.dump();
  EXPECT_FALSE(detected.contains("quarantined")) << report.dump();
  EXPECT_EQ(detected["error"], "not quarantined: " + root.string() +
                                   " is no longer the folder that was scanned; not moved");
  EXPECT_EQ(read_file(base_ / "collection/V/e.com"), eicar_test_text());
  EXPECT_EQ(read_file(base_ / "drop.old/V/e.com"), eicar_test_text());
  EXPECT_THAT(vault_paths(), IsEmpty());
}

// A scan root that is a link to a folder, as a Downloads folder kept on another disk often is:
// after a restart its detections are moved, and a restore puts each back where it lay.
TEST_F(LinkOnTheWayTest, DetectionsBelowALinkedRootAreMovedAfterARestart) {
  start_knowing({{sha256_hex(eicar_test_text()), "Eicar-Own"}});
  place_.write("disk/downloads/a.com", eicar_test_text());
  place_.write("disk/downloads/b.com", eicar_test_text());
  std::filesystem::create_directories(base_ / "home");
  const std::filesystem::path root = base_ / "home/Downloads";
  std::filesystem::create_directory_symlink(base_ / "disk/downloads", root);
  ASSERT_EQ(scan_folder(root, /*quarantine=*/false)["infected"], 2);

  restart();
  HttpReply moved = invoke_with_path("quarantine_file", (root / "a.com").string());
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_FALSE(std::filesystem::exists(base_ / "disk/downloads/a.com"));
  HttpReply restored = invoke("vault_restore", Json{{"id", *parse_json(moved.body)}}.dump());
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(*parse_json(restored.body), (base_ / "disk/downloads/a.com").string());
  EXPECT_EQ(read_file(base_ / "disk/downloads/a.com"), eicar_test_text());

  const Json report = scan_folder(root, /*quarantine=*/true);
  for (const Json& result : report["results"]) {
    EXPECT_TRUE(result.contains("quarantined")) << result.dump();
  }
  EXPECT_THAT(vault_paths(), UnorderedElementsAre((base_ / "disk/downloads/a.com").string(),
                                                  (base_ / "disk/downloads/b.com").string()));
}

// A tree made unsearchable by `chmod -R 644`, scanned by an ordinary user: its files are listed
// from their folder's entries and skipped as unreadable; the folder inside it cannot be opened.
TEST_F(LinkOnTheWayTest, FilesOfAFolderThatCanBeListedButNotEnteredAreSkipped) {
  std::vector<std::string> launcher;
  write_own_hash_list({{sha256_hex(eicar_test_text()), "Eicar-Own"}});
  if (::geteuid() == 0) {
    // Root may enter any folder; the shell runs as nobody, in a data folder nobody owns.
    launcher = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.path())) {
      ASSERT_EQ(::chown(entry.path().c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chown(home_.path().c_str(), 65534, 65534), 0);
  }
  start({}, "", "http://127.0.0.1:9/latest", {}, launcher);
  wait_until_loaded();
  const std::filesystem::path tree = base_ / "tree";
  for (const char* name : {"a.txt", "b.txt", "c.txt", "sub/d.txt"}) {
    place_.write(std::string("tree/") + name, "a clean file");
  }
  ASSERT_EQ(::chmod(place_.path().c_str(), 0755), 0);
  for (const char* name : {"a.txt", "b.txt", "c.txt", "sub/d.txt", "sub", ""}) {
    ASSERT_EQ(::chmod((tree / name).c_str(), 0644), 0) << name;
  }

  const Json report = scan_folder(tree, /*quarantine=*/false);
  EXPECT_EQ(report["files_scanned"], 0) << report.dump();
  EXPECT_EQ(report["files_skipped"], 3);
  EXPECT_EQ(report["unreadable_folders"], 1);
  EXPECT_EQ(report["unreadable_samples"],
            Json::array({(tree / "sub").string() + ": Permission denied (os error 13)"}));
  ASSERT_EQ(report["results"].size(), 3u);
  for (const Json& result : report["results"]) {
    EXPECT_EQ(result["error"], "Permission denied (os error 13)") << result.dump();
  }
}

}  // namespace
}  // namespace brackwen
