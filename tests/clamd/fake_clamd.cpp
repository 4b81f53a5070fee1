// fake_clamd: a stand-in for ClamAV's daemon in tests, started as the program starts the real
// one ("fake_clamd --config-file=PATH", found through BRACKWEN_CLAMD). It listens on the local
// socket that the configuration's "LocalSocket" line names and answers, one command per
// connection, each connection on a thread of its own:
//   PING        "PONG" and a NUL byte
//   SHUTDOWN    ends the program
//   MULTISCAN P as FAKE_CLAMD_MULTISCAN says:
//     silent       nothing, the connection kept open (a daemon stuck in a scan)
//     flood:BYTES  BYTES of clean lines "P/clean-NNNNNN: OK", then "P/eicar.com: Fake.Eicar FOUND"
//     found:COUNT  COUNT lines "P/found-N: Fake.Many FOUND"
//     die-mid-line    "P/eicar.com: Fake.Eicar FOUND", then half of such a line, then ends the
//                     program (a daemon that dies while it writes)
//     die-after-line  "P/eicar.com: Fake.Eicar FOUND", then ends the program (a daemon that dies
//                     between two lines)
//     (unset)      "P: OK"
//   every line ended by a NUL byte, and then closes the connection.
// It ends itself after 10 minutes, so a test that forgets it leaves nothing running for long.
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "support/local_listener.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kLifetime = 10min;

std::optional<std::string> local_socket_of(const std::string& config) {
  std::ifstream lines(config);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("LocalSocket ")) return line.substr(12);
  }
  return std::nullopt;
}

void send_all(int client, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Answers a MULTISCAN of `path`; false: keep the connection open without a word.
bool answer_multiscan(int client, const std::string& path) {
  const char* mode_text = std::getenv("FAKE_CLAMD_MULTISCAN");
  const std::string mode = mode_text != nullptr ? mode_text : "";
  if (mode == "silent") return false;
  if (mode.starts_with("flood:")) {
    const unsigned long long total = std::stoull(mode.substr(6));
    std::string chunk;
    for (int i = 0; chunk.size() < (1u << 20); ++i) {
      chunk += fmt::format("{}/clean-{:06}: OK", path, i) + '\0';
    }
    for (unsigned long long sent = 0; sent < total; sent += chunk.size()) send_all(client, chunk);
    send_all(client, path + "/eicar.com: Fake.Eicar FOUND" + '\0');
  } else if (mode.starts_with("found:")) {
    const unsigned long count = std::stoul(mode.substr(6));
    std::string lines;
    for (unsigned long i = 0; i < count; ++i) {
      lines += fmt::format("{}/found-{}: Fake.Many FOUND", path, i) + '\0';
    }
    send_all(client, lines);
  } else if (mode == "die-mid-line" || mode == "die-after-line") {
    send_all(client, path + "/eicar.com: Fake.Eicar FOUND" + '\0');
    if (mode == "die-mid-line") send_all(client, path + "/other.com: Fake.Ei");
    std::_Exit(0);
  } else {
    send_all(client, path + ": OK" + '\0');
  }
  return true;
}

void serve(int client) {
  std::string command;
  char byte;
  while (::recv(client, &byte, 1, 0) == 1 && byte != '\0') command += byte;
  if (command.starts_with('z')) command.erase(0, 1);
  if (command == "SHUTDOWN") std::_Exit(0);
  bool close_now = true;
  if (command == "PING") {
    send_all(client, std::string("PONG\0", 5));
  } else if (command.starts_with("MULTISCAN ")) {
    close_now = answer_multiscan(client, command.substr(10));
  }
  if (close_now) ::close(client);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view flag = "--config-file=";
  if (argc != 2 || !std::string_view(argv[1]).starts_with(flag)) {
    std::fputs("usage: fake_clamd --config-file=PATH\n", stderr);
    return 2;
  }
  const std::optional<std::string> socket = local_socket_of(argv[1] + flag.size());
  if (!socket) {
    std::fputs("ERROR: no LocalSocket in the configuration\n", stderr);
    return 1;
  }
  const int listener = brackwen::testing::bind_local_listener(*socket);
  if (listener < 0) {
    std::fprintf(stderr, "ERROR: cannot listen on %s\n", socket->c_str());
    return 1;
  }
  const auto started = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - started < kLifetime) {
    pollfd ready{.fd = listener, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 1000) <= 0) continue;
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) std::thread(serve, client).detach();
  }
  return 0;
}
