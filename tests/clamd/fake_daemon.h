// A loopback server that speaks the daemon's framing for tests: it reads one NUL-ended command
// per connection, records it, and answers with what the test's reply function returns (or stays
// silent for the connection's lifetime when it returns none).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brackwen::testing {

class FakeDaemon {
 public:
  using Reply = std::function<std::optional<std::string>(const std::string& command)>;

  explicit FakeDaemon(Reply reply);
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;
  ~FakeDaemon();

  uint16_t port() const { return port_; }
  // The commands received so far, without the leading "z" and the NUL.
  std::vector<std::string> commands() const;

 private:
  void serve();

  Reply reply_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;  // guarded by mutex_
  std::vector<int> silent_clients_;    // guarded by mutex_; closed on destruction
  std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens (picked by the system, then released).
uint16_t free_loopback_port();

// A listener on 127.0.0.1 owned by the user "nobody", in a child process; needs root.
class ForeignListener {
 public:
  ForeignListener();
  ~ForeignListener();
  // 0 when the listener could not be set up.
  uint16_t port() const { return port_; }

 private:
  int child_ = -1;
  uint16_t port_ = 0;
};

}  // namespace brackwen::testing
