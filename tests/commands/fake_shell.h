// Test doubles for the command layer: a shell whose folder picker answers what the test set, and
// a collector that waits for the replies of several calls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "commands/command_layer.h"
#include "commands/shell_services.h"

namespace brackwen {

inline void PrintTo(const CommandReply& reply, std::ostream* out) {
  *out << "{outcome " << static_cast<int>(reply.outcome) << ", \"" << reply.text << "\"}";
}

}  // namespace brackwen

namespace brackwen::testing {

class FakeShell : public ShellServices {
 public:
  Result<std::optional<std::filesystem::path>> picked = std::optional<std::filesystem::path>();
  int attention_requests = 0;

  Result<std::optional<std::filesystem::path>> pick_folder() override { return picked; }
  void request_main_window_attention() override { ++attention_requests; }
};

// Gathers replies in the order they arrive, each tagged with the call it answers.
class ReplyLog {
 public:
  std::function<void(CommandReply)> sink(std::string tag) {
    return [this, tag = std::move(tag)](CommandReply reply) {
      std::lock_guard lock(mutex_);
      entries_.push_back({tag, std::move(reply)});
      changed_.notify_all();
    };
  }

  // The first `count` replies, waiting up to 10 s for them; fewer when they did not come.
  std::vector<std::pair<std::string, CommandReply>> wait_for(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entries_.size() >= count; });
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, CommandReply>> entries_;
};

}  // namespace brackwen::testing
