#include "watch/settle_map.h"

#include <utility>

#include "platform/file_status.h"
#include "platform/held_folder.h"

namespace brackwen {

std::optional<FileState> read_file_state(const WatchedPath& watched) {
  const std::optional<std::filesystem::path> relative = watched.beneath();
  if (!relative) return std::nullopt;
  Result<FileStatus> info = watched.root->status(*relative);
  if (!info || info->kind != FileKind::kRegular) return std::nullopt;
  return FileState{info->size, info->modified.since_1970_ns()};
}

SettleMap::SettleMap(Clock clock, StateReader read_state)
    : clock_(std::move(clock)), read_state_(std::move(read_state)) {}

void SettleMap::note(const WatchedPath& watched) {
  std::optional<FileState> state = read_state_(watched);
  pending_.insert_or_assign(watched.path, Pending{watched.root, clock_(), state});
}

std::vector<SettleMap::Ready> SettleMap::take_ready() {
  const auto now = clock_();
  std::vector<Ready> ready;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.seen_at <= now && now - it->second.seen_at >= kQuietTime) {
      ready.push_back(Ready{{it->second.root, it->first}, it->second.state});
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  return ready;
}

SettleMap::Verdict SettleMap::look_again(Ready ready) {
  std::optional<FileState> now = read_state_(ready.watched);
  if (!now) return Verdict::kDrop;
  if (ready.state == now) return Verdict::kScan;
  pending_.insert_or_assign(std::move(ready.watched.path),
                            Pending{std::move(ready.watched.root), clock_(), now});
  return Verdict::kWait;
}

}  // namespace brackwen
