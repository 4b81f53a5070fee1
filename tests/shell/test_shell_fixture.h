// The fixtures of the tests that drive brackwen-test-shell over loopback HTTP: one shell over a
// fresh data folder, requests and polls, and the data folders of the vault's and the watch's
// tests.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "commands/test_files.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/tcp.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace brackwen::shell_test {

using namespace std::chrono_literals;
using ::brackwen::testing::IsOk;
using ::testing::StartsWith;

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

inline std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

inline std::optional<HttpReply> parse_reply(const std::string& raw) {
  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || !raw.starts_with("HTTP/1.1 ")) return std::nullopt;
  HttpReply reply;
  reply.status = std::stoi(raw.substr(9, 3));
  size_t line = raw.find("\r\n") + 2;
  while (line < head_end) {
    size_t end = raw.find("\r\n", line);
    std::string header = raw.substr(line, end - line);
    size_t colon = header.find(':');
    reply.headers[lower(header.substr(0, colon))] = header.substr(colon + 2);
    line = end + 2;
  }
  reply.body = raw.substr(head_end + 4);
  return reply;
}

// One running brackwen-test-shell over a fresh data folder.
class TestShellTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  // By default the start-up update finds no updater and asks a closed loopback port for the
  // rule package: it never reaches the network.
  // `more_flags` follow the shell's own flags. `launcher`, when given, is a command that runs
  // the shell: its program and arguments come first, then the shell's own path and arguments.
  void start(std::vector<std::pair<std::string, std::string>> environment, std::string updater = "",
             std::string rules_releases_url = "http://127.0.0.1:9/latest",
             std::vector<std::string> more_flags = {}, std::vector<std::string> launcher = {}) {
    environment.emplace_back("BRACKWEN_HOME", home_.path().string());
    environment.emplace_back("BRACKWEN_FRESHCLAM",
                             updater.empty() ? (home_ / "no-freshclam").string() : updater);
    launcher.push_back(BRACKWEN_TEST_SHELL);
    std::vector<std::string> arguments(launcher.begin() + 1, launcher.end());
    arguments.insert(arguments.end(), {"--port", "0", "--rules-releases-url", rules_releases_url});
    arguments.insert(arguments.end(), more_flags.begin(), more_flags.end());
    Result<ChildProcess> child = start_process({.program = launcher.front(),
                                                .arguments = std::move(arguments),
                                                .environment = std::move(environment),
                                                .standard_output = ToPipe{}});
    ASSERT_TRUE(child.has_value()) << child.error().full_text();
    child_.emplace(*std::move(child));
    // Kept open for the child's life: a line written to a closed pipe would end the child.
    out_.emplace(*child_->take_standard_output());
    await_listening();
  }

  // Reads the shell's next "listening on" line and takes its port: the first line of a start, or
  // that of a shell the launcher starts again.
  void await_listening() {
    std::string line;
    std::array<char, 1> c;
    while (line.find('\n') == std::string::npos) {
      Result<std::optional<size_t>> got = out_->read_within(c, 20s);
      ASSERT_TRUE(got.has_value() && got->has_value() && **got == 1) << "no first line: " << line;
      line += c[0];
    }
    ASSERT_THAT(line, StartsWith("listening on http://127.0.0.1:"));
    port_ = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
    ASSERT_EQ(line, "listening on http://127.0.0.1:" + std::to_string(port_) + "/\n");
  }

  void TearDown() override {
    if (child_) ignore_error(child_->kill_tree(), "the shell may have ended already");
  }

  // `silence` bounds each wait for the next bytes of the reply; a reply that falls silent for
  // longer is taken as none.
  HttpReply request(std::string method, std::string path, std::string body = "",
                    std::vector<std::string> headers = {},
                    std::chrono::seconds silence = std::chrono::seconds(20)) {
    Result<TcpConnection> connection = connect_loopback(port_, 5s);
    EXPECT_TRUE(connection.has_value());
    if (!connection) return {};
    std::string text =
        method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    for (const std::string& header : headers) text += header + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_TRUE(connection->send_all(text).has_value());
    std::string raw;
    std::array<char, 16384> buffer;
    for (;;) {
      Result<std::optional<size_t>> got = connection->receive_within(buffer, silence);
      if (!got || !got->has_value() || **got == 0) break;
      raw.append(buffer.data(), **got);
    }
    std::optional<HttpReply> reply = parse_reply(raw);
    EXPECT_TRUE(reply.has_value()) << raw;
    return reply.value_or(HttpReply{});
  }

  HttpReply invoke(std::string name, std::string arguments = "{}",
                   std::chrono::seconds silence = std::chrono::seconds(20)) {
    return request("POST", "/invoke/" + name, std::move(arguments),
                   {"Content-Type: application/json"}, silence);
  }

  // Waits until `status_command` answers "running": false; returns that answer. A wait that gives
  // up returns an empty object: a caller keeps it in a non-const Json, whose missing members read
  // as null rather than as undefined behaviour.
  Json wait_until_idle(const std::string& status_command) {
    for (int i = 0; i < 1200; ++i) {
      Result<Json> status = parse_json(invoke(status_command).body);
      if (status && (*status)["running"] == false) return *status;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << status_command << " still says running";
    return Json::object();
  }

  // Waits until the shell has loaded its signatures, which it does as it starts: a scan started
  // before then is refused.
  void wait_until_loaded() {
    for (int i = 0; i < 600; ++i) {
      if (parse_json(invoke("overview").body).value_or(Json())["load"]["state"] == "ready") return;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the signatures did not load";
  }

  // Starts a scan of `folder`, with the full engine when `official`, without waiting for it.
  void start_folder_scan(const std::filesystem::path& folder, bool quarantine, bool official) {
    HttpReply started = invoke("scan_start", Json{{"kind", "folder"},
                                                  {"folder", folder.string()},
                                                  {"quarantine", quarantine},
                                                  {"official", official}}
                                                 .dump());
    EXPECT_EQ(started.status, 200) << started.body;
  }

  // The report of a finished scan of `folder`, with the full engine when `official`.
  Json scan_folder(const std::filesystem::path& folder, bool quarantine, bool official = false) {
    start_folder_scan(folder, quarantine, official);
    return wait_until_idle("scan_status")["report"];
  }

  // Sets the shell's peak resident memory back to what it uses now.
  void reset_peak_memory() const {
    std::ofstream("/proc/" + std::to_string(child_->pid()) + "/clear_refs") << "5";
  }

  // The shell's peak resident memory in KiB (VmHWM of its /proc status).
  uint64_t peak_memory_kib() const {
    std::ifstream status("/proc/" + std::to_string(child_->pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
    }
    ADD_FAILURE() << "no VmHWM for the shell";
    return 0;
  }

  testing::TempDir home_;
  std::optional<ChildProcess> child_;
  std::optional<OutputPipe> out_;
  uint16_t port_ = 0;
};

// Polls `command` until `done` accepts its value; the last value read.
inline Json poll_until(const std::function<HttpReply()>& command,
                       const std::function<bool(const Json&)>& done) {
  Json value;
  for (int i = 0; i < 300; ++i) {
    Result<Json> read = parse_json(command().body);
    if (read) value = *std::move(read);
    if (read && done(value)) break;
    std::this_thread::sleep_for(100ms);
  }
  return value;
}

// The shell's environment for measuring its memory. Under the address sanitizer, freed memory
// waits in the sanitizer's quarantine (256 MiB by default) instead of being reused, which is
// memory the program never asked for; it is measured without that quarantine.
inline std::vector<std::pair<std::string, std::string>> for_measuring_memory() {
#if defined(__SANITIZE_ADDRESS__)
  const char* options = std::getenv("ASAN_OPTIONS");
  const std::string before =
      options != nullptr && *options != '\0' ? options + std::string(":") : "";
  return {{"ASAN_OPTIONS", before + "quarantine_size_mb=0"}};
#else
  return {};
#endif
}

// A test shell over a data folder whose own hash list knows the given digests, for the vault's
// and the test files' faults seen from outside.
class TestShellVaultTest : public TestShellTest {
 protected:
  void SetUp() override {}

  // Starts the shell with an own hash list of `digests` (SHA-256, name) and waits until the
  // signatures are loaded.
  void start_knowing(const std::vector<std::pair<std::string, std::string>>& digests,
                     std::vector<std::pair<std::string, std::string>> environment = {}) {
    write_own_hash_list(digests);
    start(std::move(environment));
    wait_until_loaded();
  }

  // Writes the own hash list of `digests` (SHA-256, name) into the data folder.
  void write_own_hash_list(const std::vector<std::pair<std::string, std::string>>& digests) {
    std::string list;
    for (const auto& [digest, name] : digests) list += digest + " " + name + "\n";
    home_.write("db/hashes/own.txt", list);
  }

  void restart() {
    TearDown();
    start({});
  }

  HttpReply invoke_with_path(const std::string& command, const std::string& path) {
    return invoke(command, Json{{"path", path}}.dump());
  }
};

// The data folder of a shell whose signatures know the EICAR file by its hash and by a YARA rule,
// which its own rule file matches too; the watch is on for `folders`, moving detections.
inline void write_watching_data_folder(testing::TempDir& home,
                                       const std::vector<std::string>& folders) {
  home.write("db/hashes/own.txt",
             "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f Eicar-Own\n");
  home.write("db/yara/eicar.yar",
             "rule eicar_text { strings: $a = \"EICAR-STANDARD-ANTIVIRUS-TEST-FILE\" "
             "condition: $a }\n");
  home.write("app-settings.json", Json({{"watch_on", true},
                                        {"watch_quarantine", true},
                                        {"watch_extra", folders},
                                        {"watch_removed", Json::array()}})
                                      .dump());
}

// Writes `file` until the watch has an event for it (the worker adds its folder watches after it
// reports running); the watch status then.
inline Json write_until_caught(const std::function<HttpReply()>& status,
                               const std::filesystem::path& file) {
  Json value;
  for (int attempt = 0; attempt < 10; ++attempt) {
    EXPECT_THAT(write_file(file, eicar_test_text()), IsOk());
    value = poll_until(status, [&](const Json& v) {
      for (const Json& event : v["events"]) {
        if (event["result"]["path"] == file.string()) return true;
      }
      return false;
    });
    if (value["events"].size() > 0 && value.dump().find(file.string()) != std::string::npos) break;
  }
  return value;
}

}  // namespace brackwen::shell_test
