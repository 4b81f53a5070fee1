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
// bytes of the resident daemon's reply. With "--rename-noreplace refused" the signature load
// moves a new index into place as it does where the system refuses a rename that does not
// replace, as file systems that do not support it do. FOLDER, when given, is where the full
// scan starts in place of the system disk's root. With "--throw-when-scanning NAME" the scan's
// pool worker that comes to a listed file named NAME throws std::bad_alloc, as a scan that runs
// out of memory does. The flags make up one TestOverrides, handed to App as it is built.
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
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_layer.h"
#include "commands/command_table.h"
#include "platform/environment.h"
#include "platform/folder_entries.h"
#include "platform/private_files.h"
#include "platform/tcp_listener.h"
#include "shell/app_startup.h"
#include "state/app.h"
#include "state/test_overrides.h"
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
  TestOverrides overrides;
};

// What --throw-when-scanning NAME hands the scan: a hook that throws at each file named `name`.
std::function<void(std::string_view)> throw_at_files_named(std::string name) {
  return [name = std::move(name)](std::string_view path) {
    if (std::filesystem::path(path).filename() == name) throw std::bad_alloc();
  };
}

template <typename Number>
bool parse_number(std::string_view text, Number& number) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  return error == std::errc() && end == text.data() + text.size();
}

std::optional<ShellArguments> parse_arguments(int argc, char** argv) {
  ShellArguments arguments;
  TestOverrides& overrides = arguments.overrides;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string_view text = argv[i + 1];
    if (flag == "--port") {
      if (!parse_number(text, arguments.port)) return std::nullopt;
    } else if (flag == "--rules-releases-url") {
      overrides.rules_releases_url = std::string(text);
    } else if (flag == "--updater-time-limit" || flag == "--daemon-receive-timeout") {
      int64_t seconds = 0;
      if (!parse_number(text, seconds) || seconds <= 0) return std::nullopt;
      (flag == "--updater-time-limit" ? overrides.updater_time_limit
                                      : overrides.resident_receive_timeout) =
          std::chrono::seconds(seconds);
    } else if (flag == "--full-scan-root") {
      overrides.full_scan_root = std::filesystem::path(std::string(text));
    } else if (flag == "--throw-when-scanning") {
      if (text.empty()) return std::nullopt;
      overrides.before_scanning_file = throw_at_files_named(std::string(text));
    } else if (flag == "--rename-noreplace") {
      if (text != "refused") return std::nullopt;
      overrides.index_rename = NoReplaceRename::kHardLink;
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
  Result<TcpListener> listener = TcpListener::open_loopback(arguments->port);
  if (!listener) {
    std::fprintf(stderr, "brackwen-test-shell: %s\n", listener.error().full_text().c_str());
    return 1;
  }
  auto shell = std::make_shared<TestShellServices>();
  CommandLayer layer(*shell, app_command_table());
  layer.manage(setup_app(shell, std::move(arguments->overrides)));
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
