// A local-socket server that speaks the daemon's framing for tests: it reads one NUL-ended
// command per connection, records it, and answers with what the test's reply function returns
// (or stays silent for the connection's lifetime when it returns none).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace brackwen::testing {

class FakeDaemon {
 public:
  using Reply = std::function<std::optional<std::string>(const std::string& command)>;

  // Listens at "fake.sock" in a folder of its own.
  explicit FakeDaemon(Reply reply);
  // Listens at `socket`, whose folder must exist; whatever stood at `socket` is removed.
  FakeDaemon(std::filesystem::path socket, Reply reply);
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;
  ~FakeDaemon();

  const std::filesystem::path& socket() const { return socket_; }
  // The commands received so far, without the leading "z" and the NUL.
  std::vector<std::string> commands() const;

 private:
  void start();
  void serve();

  TempDir dir_;
  std::filesystem::path socket_;
  Reply reply_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;  // guarded by mutex_
  std::vector<int> silent_clients_;    // guarded by mutex_; closed on destruction
  std::thread thread_;
};

// A path in `dir` where no socket is.
std::filesystem::path unused_socket(const TempDir& dir);

}  // namespace brackwen::testing
