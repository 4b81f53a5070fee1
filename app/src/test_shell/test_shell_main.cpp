// brackwen-test-shell: the test-only program that runs the same App, assets and command layer as
// the window, over loopback HTTP, so that the page can be tested in an ordinary browser.
//
//   brackwen-test-shell [--port N] [--rules-releases-url URL] [--updater-time-limit SECONDS]
//                       [--daemon-receive-timeout SECONDS] [--rename-noreplace refused]
//                       [--full-scan-root FOLDER]
//                       [--throw-when-scanning NAME]
//
// N = 0 (the default) lets the system pick a free port. URL, when given, is the YARA Forge
// package's latest-release document that the update job asks in place of GitHub's (a loopback
// server of the tests). SECONDS, when given, replaces the hour that the update job lets the
// ClamAV updater run, so that a test need not wait that long for a hung one. The receive
// time-out's SECONDS likewise replace the 600 s that a full-engine pass waits for the next
// bytes of the resident daemon's reply. With "--rename-noreplace refused" every rename that
// must not replace a file finds the system's flag for it refused, as on file systems that do
// not support it. FOLDER, when given, is where the full scan starts in place of the system
// disk's root.
// not support it. With "--throw-when-scanning NAME" the scan's pool worker that comes to a listed
// file named NAME throws std::bad_alloc, as a scan that runs out of memory does.
//
// Its first line on standard output is "listening on http://127.0.0.1:PORT/". The folder picker
// answers the folder named by BRACKWEN_TEST_PICKED_FOLDER (read at each call), or null when it is
// unset or empty; an attention request prints the line "attention requested".
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_layer.h"
#include "commands/command_table.h"
#include "jobs/full_scan_root.h"
#include "jobs/resident_receive_timeout.h"
#include "jobs/rules_releases.h"
#include "jobs/updater_time_limit.h"
#include "platform/environment.h"
#include "platform/folder_entries.h"
#include "platform/private_files.h"
#include "platform/tcp_listener.h"
#include "scan/folder_scan.h"
#include "shell/app_startup.h"
#include "state/app.h"
#include "test_shell/test_http_server.h"

namespace brackwen {
namespace {

class TestShellServices : public ShellServices {
 public:
  Result<std::optional<std::filesystem::path>> pick_folder() override {
    std::optional<std::string> folder = env_var_nonempty("BRACKWEN_TEST_PICKED_FOLDER");
    if (!folder) return std::optional<std::filesystem::path>();
    return std::optional<std::filesystem::path>(*folder);
  }

  void request_main_window_attention() override {
    std::fputs("attention requested\n", stdout);
    std::fflush(stdout);
  }
};

struct ShellArguments {
  uint16_t port = 0;
  std::optional<std::string> rules_releases_url;
  std::optional<std::chrono::seconds> updater_time_limit;
  std::optional<std::chrono::seconds> daemon_receive_timeout;
  bool rename_noreplace_refused = false;
  std::optional<std::string> full_scan_root;
  std::optional<std::string> throw_when_scanning;
};

// The file name of --throw-when-scanning; set once, before the first scan.
std::string& throwing_file_name() {
  static std::string name;
  return name;
}

void throw_at_the_named_file(std::string_view path) {
  if (std::filesystem::path(path).filename() == throwing_file_name()) throw std::bad_alloc();
}

template <typename Number>
bool parse_number(std::string_view text, Number& number) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  return error == std::errc() && end == text.data() + text.size();
}

std::optional<ShellArguments> parse_arguments(int argc, char** argv) {
  ShellArguments arguments;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string_view text = argv[i + 1];
    if (flag == "--port") {
      if (!parse_number(text, arguments.port)) return std::nullopt;
    } else if (flag == "--rules-releases-url") {
      arguments.rules_releases_url = std::string(text);
    } else if (flag == "--updater-time-limit" || flag == "--daemon-receive-timeout") {
      int64_t seconds = 0;
      if (!parse_number(text, seconds) || seconds <= 0) return std::nullopt;
      (flag == "--updater-time-limit" ? arguments.updater_time_limit
                                      : arguments.daemon_receive_timeout) =
          std::chrono::seconds(seconds);
    } else if (flag == "--full-scan-root") {
      arguments.full_scan_root = std::string(text);
    } else if (flag == "--throw-when-scanning") {
      if (text.empty()) return std::nullopt;
      arguments.throw_when_scanning = std::string(text);
    } else if (flag == "--rename-noreplace") {
      if (text != "refused") return std::nullopt;
      arguments.rename_noreplace_refused = true;
    } else {
      return std::nullopt;
    }
  }
  return arguments;
}

int run(int argc, char** argv) {
  std::optional<ShellArguments> arguments = parse_arguments(argc, argv);
  if (!arguments) {
    std::fputs(
        "usage: brackwen-test-shell [--port N] [--rules-releases-url URL] "
        "[--updater-time-limit SECONDS] [--daemon-receive-timeout SECONDS] "
        "[--rename-noreplace refused] [--full-scan-root FOLDER] "
        "[--throw-when-scanning NAME]\n",
        stderr);
    return 2;
  }
  keep_new_files_private();  // as the program itself does
  if (arguments->rules_releases_url) set_rules_releases_url(*arguments->rules_releases_url);
  if (arguments->updater_time_limit) set_updater_time_limit(*arguments->updater_time_limit);
  if (arguments->daemon_receive_timeout) {
    set_resident_receive_timeout(*arguments->daemon_receive_timeout);
  }
  if (arguments->rename_noreplace_refused) refuse_rename_no_replace_flag(true);
  if (arguments->full_scan_root) set_full_scan_root(*arguments->full_scan_root);
  if (arguments->throw_when_scanning) {
    throwing_file_name() = *arguments->throw_when_scanning;
    set_listed_file_hook(throw_at_the_named_file);
  }
  Result<TcpListener> listener = TcpListener::open_loopback(arguments->port);
  if (!listener) {
    std::fprintf(stderr, "brackwen-test-shell: %s\n", listener.error().full_text().c_str());
    return 1;
  }
  auto shell = std::make_shared<TestShellServices>();
  CommandLayer layer(*shell, app_command_table());
  layer.manage(setup_app(shell));
  std::printf("listening on http://127.0.0.1:%u/\n", static_cast<unsigned>(listener->port()));
  std::fflush(stdout);
  Error stopped = serve_test_http(*listener, layer);
  std::fprintf(stderr, "brackwen-test-shell: %s\n", stopped.full_text().c_str());
  std::fflush(stderr);
  // Connection threads still borrow the layer: end without unwinding it under them.
  std::_Exit(1);
}

}  // namespace
}  // namespace brackwen

int main(int argc, char** argv) { return brackwen::run(argc, argv); }
