#include "fake_daemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brackwen::testing {
namespace {

int bound_listener(uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(fd, 16);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  *port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

FakeDaemon::FakeDaemon(Reply reply) : reply_(std::move(reply)) {
  listener_ = bound_listener(&port_);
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

uint16_t free_loopback_port() {
  uint16_t port = 0;
  ::close(bound_listener(&port));
  return port;
}

ForeignListener::ForeignListener() {
  if (::geteuid() != 0) return;
  int ready[2];
  if (::pipe(ready) != 0) return;
  child_ = ::fork();
  if (child_ == 0) {
    // Only system calls here: the parent has other threads.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    uint16_t port = 0;
    bound_listener(&port);
    (void)!::write(ready[1], &port, sizeof port);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  if (child_ > 0 && ::read(ready[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
  ::close(ready[0]);
}

ForeignListener::~ForeignListener() {
  if (child_ <= 0) return;
  ::kill(child_, SIGKILL);
  ::waitpid(child_, nullptr, 0);
}

}  // namespace brackwen::testing
