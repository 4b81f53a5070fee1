#include "fake_daemon.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/local_listener.h"

namespace brackwen::testing {

FakeDaemon::FakeDaemon(Reply reply) : socket_(dir_ / "fake.sock"), reply_(std::move(reply)) {
  start();
}

FakeDaemon::FakeDaemon(std::filesystem::path socket, Reply reply)
    : socket_(std::move(socket)), reply_(std::move(reply)) {
  start();
}

void FakeDaemon::start() {
  listener_ = bind_local_listener(socket_);
  thread_ = std::thread([this] { serve(); });
}

FakeDaemon::~FakeDaemon() {
  stopping_ = true;
  thread_.join();
  ::close(listener_);
  for (int client : silent_clients_) ::close(client);
}

std::vector<std::string> FakeDaemon::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

void FakeDaemon::serve() {
  while (!stopping_) {
    pollfd ready{.fd = listener_, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 20) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::string command;
    char byte;
    while (::recv(client, &byte, 1, 0) == 1 && byte != '\0') command += byte;
    if (command.starts_with('z')) command.erase(0, 1);
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(command);
    }
    const std::optional<std::string> answer = reply_(command);
    if (!answer) {
      std::lock_guard lock(mutex_);
      silent_clients_.push_back(client);
      continue;
    }
    ::send(client, answer->data(), answer->size(), MSG_NOSIGNAL);
    ::close(client);
  }
}

std::filesystem::path unused_socket(const TempDir& dir) { return dir / "nobody-listens.sock"; }

}  // namespace brackwen::testing
