// SettleMap: the files the watch has been told of, waiting until they stop changing.
//
// A file is settled when no notice for it has come for kQuietTime and its size and last-write
// time are still those it had when it was last noted. Every note restarts the quiet time of its
// path, so a file written steadily is looked at only once its writer pauses, and a file that
// changed again while it waited must stay quiet for another kQuietTime.
//
// The clock and the reading of a file's state are passed in, so the rule can be tested with a
// clock the test moves. Keys are paths exactly as noted; each keeps the watched folder it was
// noted beneath, which the state reader reaches it from. Not thread-safe: one worker owns it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "watch/watched_path.h"

namespace brackwen {

// What the settle rule compares: a regular file's size and last-write time.
struct FileState {
  uint64_t size = 0;
  unsigned __int128 mtime_ns = 0;

  bool operator==(const FileState&) const = default;
};

// The state of the regular file `watched` names beneath its watched folder, reached without
// following any link; none when it cannot be read, is not a regular file or lies through a link.
std::optional<FileState> read_file_state(const WatchedPath& watched);

class SettleMap {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using StateReader = std::function<std::optional<FileState>(const WatchedPath&)>;

  static constexpr std::chrono::milliseconds kQuietTime{800};

  // A path taken out because it has been quiet, with the state it had when last noted.
  struct Ready {
    WatchedPath watched;
    std::optional<FileState> state;
  };

  enum class Verdict {
    kScan,  // unchanged since it was noted: settled
    kDrop,  // gone, or no longer a regular file: forgotten until a new notice
    kWait,  // changed meanwhile: noted again now, with the state just read
  };

  SettleMap(Clock clock = std::chrono::steady_clock::now, StateReader read_state = read_file_state);

  // Notes a change of `watched`: reads its state and the clock, replacing any entry for its
  // path.
  void note(const WatchedPath& watched);

  // Takes out every entry noted at least kQuietTime before now (the clock is read once); an
  // entry noted after now is not ready. The order is the map's own.
  std::vector<Ready> take_ready();

  // Reads the state of a taken entry again and decides; kWait puts it back into the map.
  Verdict look_again(Ready ready);

  size_t size() const { return pending_.size(); }

 private:
  struct Pending {
    std::shared_ptr<const HeldFolder> root;
    std::chrono::steady_clock::time_point seen_at;
    std::optional<FileState> state;
  };

  struct PathHash {
    size_t operator()(const std::filesystem::path& path) const {
      return std::filesystem::hash_value(path);
    }
  };

  Clock clock_;
  StateReader read_state_;
  std::unordered_map<std::filesystem::path, Pending, PathHash> pending_;
};

}  // namespace brackwen
