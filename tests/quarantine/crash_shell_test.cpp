// The program killed (SIGKILL, and SIGTERM as at logout) at many points of a move of a 200 MB
// file into the vault and of its restore, then started again: the file is in its place or in the
// vault, whole, once; nothing partial lies at its place, and the start leaves no leftovers.
// The kill points are spread over the time a whole move (or restore) takes.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/hex.h"
#include "base/json.h"
#include "platform/files.h"
#include "platform/tcp.h"
#include "shell/test_shell_fixture.h"  // tests/shell
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using namespace std::chrono_literals;
using namespace shell_test;
using Clock = std::chrono::steady_clock;

constexpr int kKillPoints = 20;
constexpr std::size_t kFileBytes = 200u << 20;

std::vector<std::string> entries_of(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string file_sha256(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  return bytes ? sha256_hex(*bytes) : "";
}

class CrashTest : public TestShellVaultTest {
 protected:
  void SetUp() override {
    std::string bytes(kFileBytes, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    sha256_ = sha256_hex(bytes);
    file_ = place_.write("big/found.bin", bytes);
    write_own_hash_list({{sha256_, "Big-Own"}});
    start({});
    wait_until_loaded();
  }

  // Sends `command` without waiting for its answer.
  void send(const std::string& command, const std::string& arguments) {
    auto connection = connect_loopback(port_, 5s);
    ASSERT_TRUE(connection.has_value());
    const std::string text =
        "POST /invoke/" + command + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(arguments.size()) +
        "\r\n\r\n" + arguments;
    ASSERT_TRUE(connection->send_all(text).has_value());
    pending_.push_back(std::move(*connection));
  }

  void kill_and_restart(int signal) {
    ASSERT_EQ(::kill(static_cast<pid_t>(child_->pid()), signal), 0);
    (void)child_->wait();
    (void)child_->kill_tree();
    child_.reset();
    pending_.clear();
    start({});
    wait_until_loaded();
  }

  std::vector<std::string> vault_ids() {
    std::vector<std::string> ids;
    Json listed = *parse_json(invoke("vault_list").body);
    for (const Json& item : listed["items"]) ids.push_back(item["id"]);
    return ids;
  }

  // The file is in its place or in the vault, whole, once, and nothing else is left; what the
  // point left, in words.
  std::string check(const std::string& point) {
    SCOPED_TRACE(point);
    const std::vector<std::string> ids = vault_ids();
    const std::vector<std::string> placed = entries_of(file_.parent_path());
    std::vector<std::string> expected_vault;
    for (const std::string& id : ids) {
      expected_vault.push_back(id + ".json");
      expected_vault.push_back(id + ".vault");
    }
    std::sort(expected_vault.begin(), expected_vault.end());
    EXPECT_EQ(entries_of(home_ / "quarantine"), expected_vault);
    for (const char* folder : {"", "reports"}) {
      for (const std::string& name : entries_of(home_ / folder)) {
        EXPECT_FALSE(name.ends_with(".tmp") || name.ends_with(".part")) << name;
      }
    }
    if (placed.empty()) {
      EXPECT_EQ(ids.size(), 1u);
      return "in the vault";
    }
    EXPECT_EQ(placed, std::vector<std::string>{"found.bin"});
    EXPECT_EQ(file_sha256(file_), sha256_);
    EXPECT_TRUE(ids.empty());
    return "in place";
  }

  void move_whole() { ASSERT_EQ(scan_folder(file_.parent_path(), true)["infected"], 1); }
  void restore_whole() {
    const auto ids = vault_ids();
    ASSERT_EQ(ids.size(), 1u);
    ASSERT_EQ(invoke("vault_restore", Json{{"id", ids[0]}}.dump()).status, 200);
  }

  testing::TempDir place_;
  std::filesystem::path file_;
  std::string sha256_;
  std::vector<TcpConnection> pending_;
};

TEST_F(CrashTest, AKilledMoveOrRestoreLeavesTheFileInPlaceOrInTheVaultWholeAndOnce) {
  auto started = Clock::now();
  move_whole();
  const auto move_time = Clock::now() - started;
  started = Clock::now();
  restore_whole();
  const auto restore_time = Clock::now() - started;

  std::vector<std::string> outcomes;
  for (int point = 1; point <= kKillPoints; ++point) {
    const int signal = point % 2 == 1 ? SIGKILL : SIGTERM;
    const char* name = signal == SIGKILL ? "SIGKILL" : "SIGTERM";
    // The move: a scan that moves what it finds, killed part of the way through.
    if (!vault_ids().empty()) restore_whole();
    const auto move_offset = move_time * point / (kKillPoints + 1);
    send("scan_start", Json{{"kind", "folder"},
                            {"folder", file_.parent_path().string()},
                            {"quarantine", true},
                            {"official", false}}
                           .dump());
    std::this_thread::sleep_for(move_offset);
    kill_and_restart(signal);
    outcomes.push_back(
        fmt::format("move {} {} at {} ms: {}", point, name,
                    std::chrono::duration_cast<std::chrono::milliseconds>(move_offset).count(),
                    check("move " + std::to_string(point))));
    if (vault_ids().empty()) move_whole();
    // The restore, killed part of the way through.
    const auto offset = restore_time * point / (kKillPoints + 1);
    send("vault_restore", Json{{"id", vault_ids().at(0)}}.dump());
    std::this_thread::sleep_for(offset);
    kill_and_restart(signal);
    outcomes.push_back(
        fmt::format("restore {} {} at {} ms: {}", point, name,
                    std::chrono::duration_cast<std::chrono::milliseconds>(offset).count(),
                    check("restore " + std::to_string(point))));
  }
  for (const std::string& outcome : outcomes) std::printf("%s\n", outcome.c_str());
}

}  // namespace
}  // namespace brackwen
