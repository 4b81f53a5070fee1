// What the program keeps and writes back, seen by a second local user: the data folder and all
// in it are the user's alone, a restored file has the bits it had, and a restore refuses a place
// that another user made. The shell runs as uid 2001 and the watcher is uid 2002 (through
// setpriv), so these tests need root to start them.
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
#include "platform/process.h"
#include "shell/test_shell_fixture.h"  // tests/shell
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using namespace std::chrono_literals;
using namespace shell_test;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr uid_t kUser = 2001;
constexpr uid_t kOther = 2002;

std::vector<std::string> as_user(uid_t uid) {
  const std::string id = std::to_string(uid);
  return {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
}

// Whether uid 2002 can read the file at `path`.
bool other_user_reads(const std::filesystem::path& path) {
  std::vector<std::string> command = as_user(kOther);
  command.insert(command.end(), {"/bin/cat", path.string()});
  auto child = start_process(
      {.program = command.front(), .arguments = {command.begin() + 1, command.end()}});
  if (!child) return false;
  auto status = child->wait();
  return status && status->success();
}

void chown_tree(const std::filesystem::path& top, uid_t uid) {
  ASSERT_EQ(::lchown(top.c_str(), uid, uid), 0) << top;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
  }
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class PrivateVaultTest : public TestShellVaultTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the shell as uid 2001 and 2002";
    // Started with the umask most desktops have: the program must not depend on it.
    previous_umask_ = ::umask(022);
    ASSERT_EQ(::chmod(place_.path().c_str(), 0755), 0);
  }
  void TearDown() override {
    TestShellVaultTest::TearDown();
    if (::geteuid() == 0) ::umask(previous_umask_);
  }

  // Starts the shell as uid 2001 over a data folder of 2001's, in a home others may enter.
  void start_as_user() {
    write_own_hash_list({{sha256_hex(eicar_test_text()), "Eicar-Own"}});
    chown_tree(home_.path(), kUser);
    ASSERT_EQ(::chmod(home_.path().c_str(), 0755), 0);
    start({}, "", "http://127.0.0.1:9/latest", {}, as_user(kUser));
    wait_until_loaded();
  }

  // A folder of 2001's under the test place holding the EICAR text as `name` with `mode`.
  std::filesystem::path user_file(const std::string& folder, const std::string& name, mode_t mode) {
    const std::filesystem::path file = place_.write(folder + "/" + name, eicar_test_text());
    chown_tree(place_.path() / folder, kUser);
    EXPECT_EQ(::chmod(file.c_str(), mode), 0);
    return std::filesystem::canonical(file);
  }

  std::string only_vault_id() {
    Json listed = *parse_json(invoke("vault_list").body);
    EXPECT_EQ(listed["items"].size(), 1u) << listed.dump();
    return listed["items"].size() == 1 ? listed["items"][0]["id"].get<std::string>() : "";
  }

  testing::TempDir place_;
  mode_t previous_umask_ = 022;
};

// An earlier version left the data folder open to others: after a start and a scan everything
// in it is 0700 or 0600, and uid 2002 reads neither the report nor the settings.
TEST_F(PrivateVaultTest, TheDataFolderAndAllInItAreTheUsersAlone) {
  home_.write("app-settings.json", R"({"watch_on": false, "watch_quarantine": false})");
  home_.write("reports/last-scan.json", "{}");
  write_own_hash_list({{sha256_hex(eicar_test_text()), "Eicar-Own"}});
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.path())) {
    ASSERT_EQ(::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644), 0);
  }
  start_as_user();
  const std::filesystem::path file = user_file("private", "found.com", 0600);
  ASSERT_EQ(::chmod(file.parent_path().c_str(), 0700), 0);
  const Json report = scan_folder(file.parent_path(), /*quarantine=*/true);
  ASSERT_EQ(report["infected"], 1) << report.dump();
  invoke("watch_set", Json{{"on", false}, {"quarantine", true}}.dump());

  EXPECT_EQ(mode_of(home_.path()), 0700u);
  std::vector<std::string> open_to_others;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.path())) {
    if (entry.is_symlink() || entry.is_socket()) continue;
    const mode_t expected = entry.is_directory() ? 0700 : 0600;
    if ((mode_of(entry.path()) & 077) != 0 || (mode_of(entry.path()) & ~expected & 0777) != 0) {
      open_to_others.push_back(entry.path().string() + " " + std::to_string(mode_of(entry.path())));
    }
  }
  EXPECT_THAT(open_to_others, IsEmpty());
  EXPECT_FALSE(other_user_reads(home_ / "reports/last-scan.json"));
  EXPECT_FALSE(other_user_reads(home_ / "app-settings.json"));
}

// A restore gives the file the bits it had (less setuid, setgid and sticky): a private file
// stays private, a program stays runnable.
TEST_F(PrivateVaultTest, ARestoreGivesTheFileTheBitsItHad) {
  start_as_user();
  struct Case {
    const char* name;
    mode_t before;
    mode_t after;
  };
  for (const Case& c : {Case{"private.com", 0600, 0600}, Case{"tool.com", 0755, 0755},
                        Case{"setuid.com", 04750, 0750}}) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path file = user_file(c.name + std::string(".d"), c.name, c.before);
    const Json report = scan_folder(file.parent_path(), /*quarantine=*/true);
    ASSERT_EQ(report["infected"], 1) << report.dump();
    const std::string id = only_vault_id();
    HttpReply restored = invoke("vault_restore", Json{{"id", id}}.dump());
    ASSERT_EQ(restored.status, 200) << restored.body;
    EXPECT_EQ(mode_of(file), c.after);
    EXPECT_EQ(read_file(file).value_or(""), eicar_test_text());
  }
  EXPECT_FALSE(other_user_reads(place_ / "private.com.d/private.com"));
}

// The folder the file lay in was removed and uid 2002 made one at its path that everyone may
// write to (sticky or not, it is 2002's): the restore refuses, naming the folder and its owner, and
// the item stays in the vault.
TEST_F(PrivateVaultTest, ARestoreRefusesAFolderAnotherUserMade) {
  ASSERT_EQ(::chmod(place_.path().c_str(), 01777), 0);  // as /tmp
  start_as_user();
  for (mode_t made : {mode_t{0777}, mode_t{01777}}) {
    SCOPED_TRACE(made);
    const std::filesystem::path file = user_file("drop", "found.com", 0600);
    const Json report = scan_folder(file.parent_path(), /*quarantine=*/true);
    ASSERT_EQ(report["infected"], 1) << report.dump();
    const std::string id = only_vault_id();

    std::filesystem::remove_all(file.parent_path());
    ASSERT_EQ(::mkdir(file.parent_path().c_str(), made), 0);
    ASSERT_EQ(::chmod(file.parent_path().c_str(), made), 0);
    ASSERT_EQ(::chown(file.parent_path().c_str(), kOther, kOther), 0);
    HttpReply restored = invoke("vault_restore", Json{{"id", id}}.dump());
    EXPECT_NE(restored.status, 200);
    EXPECT_THAT(restored.body, HasSubstr(file.parent_path().string()));
    EXPECT_THAT(restored.body,
                ::testing::ContainsRegex("belongs to [a-z0-9 ]*2002|belongs to [a-z]"));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(only_vault_id(), id);
    // The place made the user's again, the item comes back.
    std::filesystem::remove_all(file.parent_path());
    ASSERT_EQ(invoke("vault_restore", Json{{"id", id}}.dump()).status, 200);
    std::filesystem::remove_all(file.parent_path());
  }
}

// A record that an earlier version left empty beside a partial copy: vault_delete removes the
// item and says it was damaged, instead of answering the JSON reader's text.
TEST_F(TestShellVaultTest, ADamagedItemIsDeletedAndNamedAsDamaged) {
  home_.write("quarantine/1700000000-0123456789ab.json", "");
  home_.write("quarantine/1700000000-0123456789ab.vault", "part of a copy");
  start({});
  HttpReply deleted = invoke("vault_delete", Json{{"id", "1700000000-0123456789ab"}}.dump());
  EXPECT_THAT(deleted.body, HasSubstr("vault item 1700000000-0123456789ab was damaged"));
  EXPECT_THAT(deleted.body, HasSubstr("it was removed"));
  EXPECT_FALSE(std::filesystem::exists(home_ / "quarantine/1700000000-0123456789ab.json"));
  EXPECT_FALSE(std::filesystem::exists(home_ / "quarantine/1700000000-0123456789ab.vault"));
}

}  // namespace
}  // namespace brackwen
