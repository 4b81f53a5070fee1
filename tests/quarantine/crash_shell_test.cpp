// The program killed (SIGKILL, and SIGTERM as at logout) at many points and started again. A
// move of a 200 MB file into the vault and its restore: the file is in its place or in the
// vault, whole, once; nothing partial lies at its place. A start-up update that installs a rule
// package and builds the index while settings and a scan report are saved: every file is whole
// or as it was. Either way the next start leaves no leftovers. The kill points are spread over
// the time the whole operation takes.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/hex.h"
#include "base/json.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/tcp.h"
#include "shell/test_shell_fixture.h"  // tests/shell
#include "support/temp_dir.h"
#include "update/real_update.h"  // tests/update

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

// Sends `command` to the shell at `port` without waiting for its answer; the connection is
// kept open until the caller drops it.
TcpConnection send_without_waiting(uint16_t port, const std::string& command,
                                   const std::string& arguments) {
  auto connection = connect_loopback(port, 5s);
  EXPECT_TRUE(connection.has_value());
  const std::string text =
      "POST /invoke/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(arguments.size()) +
      "\r\n\r\n" + arguments;
  EXPECT_TRUE(connection->send_all(text).has_value());
  return std::move(*connection);
}

// Ends the shell `child` with `signal`, sent to its whole process group as a logout sends it
// (the processes it started end with it), and collects it.
void end_with(std::optional<ChildProcess>& child, int signal) {
  ASSERT_EQ(::kill(-static_cast<pid_t>(child->pid()), signal), 0);
  ignore_error(child->wait(), "only collected");
  // A helper that outlived the signal goes now, before the next start looks at its files.
  (void)::kill(-static_cast<pid_t>(child->pid()), SIGKILL);
  for (int i = 0; i < 100 && ::kill(-static_cast<pid_t>(child->pid()), 0) == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  child.reset();
}

// The temporary files of the program's naming in `folder`.
std::vector<std::string> leftovers_in(const std::filesystem::path& folder) {
  std::vector<std::string> found;
  for (const std::string& name : entries_of(folder)) {
    if (name.ends_with(".tmp") || name.ends_with(".part") ||
        name.find(".tmp-") != std::string::npos) {
      found.push_back((folder / name).string());
    }
  }
  return found;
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

  void send(const std::string& command, const std::string& arguments) {
    pending_.push_back(send_without_waiting(port_, command, arguments));
  }

  void kill_and_restart(int signal) {
    end_with(child_, signal);
    pending_.clear();
    start({});
    wait_until_loaded();
  }

  // The most bytes a file being written in `folder` holds now: a named one there, or one without
  // a name that the shell holds open (its descriptor's link names the folder).
  uint64_t written_in(const std::filesystem::path& folder) const {
    uint64_t most = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
      if (it->is_regular_file(error)) most = std::max<uint64_t>(most, it->file_size(error));
    }
    const std::filesystem::path fds = "/proc/" + std::to_string(child_->pid()) + "/fd";
    for (std::filesystem::directory_iterator it(fds, error), end; !error && it != end;
         it.increment(error)) {
      std::error_code link_error;
      const std::string target = std::filesystem::read_symlink(it->path(), link_error).string();
      if (link_error || !target.starts_with(folder.string() + "/")) continue;
      struct stat info {};
      if (::stat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        most = std::max<uint64_t>(most, static_cast<uint64_t>(info.st_size));
      }
    }
    return most;
  }

  // Waits until the shell has written at least `bytes` into `folder` (see written_in).
  void wait_until_written(const std::filesystem::path& folder, uint64_t bytes) const {
    const auto give_up = Clock::now() + 20s;
    while (written_in(folder) < bytes && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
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
      EXPECT_THAT(leftovers_in(home_ / folder), ::testing::IsEmpty());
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

// The kill points are spread over the writing of the file: the vault's copy for a move, the
// file at its place for a restore, killed once a twentieth more of it is written each time (the
// last once it is whole, while the copy is checked or the item removed).
TEST_F(CrashTest, AKilledMoveOrRestoreLeavesTheFileInPlaceOrInTheVaultWholeAndOnce) {
  std::vector<std::string> outcomes;
  for (int point = 1; point <= kKillPoints; ++point) {
    const int signal = point % 2 == 1 ? SIGKILL : SIGTERM;
    const char* name = signal == SIGKILL ? "SIGKILL" : "SIGTERM";
    const uint64_t bytes = kFileBytes * point / kKillPoints;
    // The move: a scan that moves what it finds.
    if (!vault_ids().empty()) restore_whole();
    send("scan_start", Json{{"kind", "folder"},
                            {"folder", file_.parent_path().string()},
                            {"quarantine", true},
                            {"official", false}}
                           .dump());
    wait_until_written(home_ / "quarantine", bytes);
    kill_and_restart(signal);
    outcomes.push_back(fmt::format("move {} {} at {} MiB of the copy: {}", point, name, bytes >> 20,
                                   check("move " + std::to_string(point))));
    // The restore.
    if (vault_ids().empty()) move_whole();
    send("vault_restore", Json{{"id", vault_ids().at(0)}}.dump());
    wait_until_written(file_.parent_path(), bytes);
    kill_and_restart(signal);
    outcomes.push_back(fmt::format("restore {} {} at {} MiB of the file: {}", point, name,
                                   bytes >> 20, check("restore " + std::to_string(point))));
  }
  for (const std::string& outcome : outcomes) std::printf("%s\n", outcome.c_str());
}

TEST_F(TestShellTest, AKilledUpdateOrSaveLeavesEveryFileWholeOrAsItWas) {
  auto update = testing::real_update();
  if (!update) GTEST_SKIP() << "the shared data folder is absent: " << testing::shared_data_dir();
  testing::TempDir place;
  place.write("scan-me/eicar.com", eicar_test_text());
  for (int i = 0; i < 20; ++i) std::filesystem::create_directory(place / std::to_string(i));
  const std::filesystem::path rules = home_ / "db/yara/yara-forge-core.yar";

  // The shell starts on an empty data folder, which makes it update at once (rule package and
  // index), while the page saves settings and a scan saves its report.
  const auto start_busy = [&] {
    TearDown();
    for (const std::string& name : entries_of(home_.path())) {
      std::filesystem::remove_all(home_ / name);
    }
    home_.write("db/hashes/own.txt", sha256_hex(eicar_test_text()) + " Eicar-Own\n");
    start({}, update->updater.string(), update->releases.url("/latest"));
    poll_until([&] { return invoke("overview"); },
               [](const Json& v) { return v["load"]["state"] != "loading"; });
    std::vector<TcpConnection> sent;
    sent.push_back(send_without_waiting(port_, "scan_start",
                                        Json{{"kind", "folder"},
                                             {"folder", (place / "scan-me").string()},
                                             {"quarantine", false},
                                             {"official", false}}
                                            .dump()));
    for (int i = 0; i < 20; ++i) {
      sent.push_back(
          send_without_waiting(port_, "watch_add_folder",
                               Json{{"folder", (place / std::to_string(i)).string()}}.dump()));
    }
    return sent;
  };
  auto started = Clock::now();
  auto sent = start_busy();
  Json status = wait_until_idle("update_status");
  for (int i = 0; i < 600 && status["load"]["state"] != "ready"; ++i) {
    std::this_thread::sleep_for(100ms);
    status = wait_until_idle("update_status");
  }
  const auto whole_time = Clock::now() - started;
  const std::string installed = read_file(rules).value_or("");
  ASSERT_FALSE(installed.empty()) << status.dump();
  wait_until_idle("scan_status");
  ASSERT_TRUE(std::filesystem::exists(home_ / "app-settings.json"));
  ASSERT_TRUE(std::filesystem::exists(home_ / "reports/last-scan.json"));

  std::vector<std::string> outcomes;
  constexpr int kPoints = 10;
  for (int point = 1; point <= kPoints; ++point) {
    const int signal = point % 2 == 1 ? SIGKILL : SIGTERM;
    const auto offset = whole_time * point / (kPoints + 1);
    started = Clock::now();
    sent = start_busy();
    std::this_thread::sleep_for(offset - std::min(offset, Clock::now() - started));
    end_with(child_, signal);
    sent.clear();
    start({});
    wait_until_idle("scan_status");
    // The start builds the index again; its own files are looked at once it is done.
    poll_until([&] { return invoke("overview"); },
               [](const Json& v) { return v["load"]["state"] != "loading"; });
    SCOPED_TRACE(point);
    for (const char* folder : {"", "reports", "db/index", "db/yara"}) {
      EXPECT_THAT(leftovers_in(home_ / folder), ::testing::IsEmpty());
    }
    std::vector<std::string> whole;
    for (const std::filesystem::path& file :
         {home_ / "app-settings.json", home_ / "reports/last-scan.json",
          home_ / "db/yara/yara-forge.json"}) {
      if (!std::filesystem::exists(file)) continue;
      EXPECT_TRUE(parse_json(read_file(file).value_or("")).has_value()) << file;
      whole.push_back(file.filename().string());
    }
    if (std::filesystem::exists(rules)) {
      EXPECT_EQ(read_file(rules).value_or(""), installed);
      whole.push_back(rules.filename().string());
    }
    outcomes.push_back(fmt::format(
        "update {} {} at {} ms: whole {}", point, signal == SIGKILL ? "SIGKILL" : "SIGTERM",
        std::chrono::duration_cast<std::chrono::milliseconds>(offset).count(),
        fmt::join(whole, ", ")));
  }
  for (const std::string& outcome : outcomes) std::printf("%s\n", outcome.c_str());
}

}  // namespace
}  // namespace brackwen
