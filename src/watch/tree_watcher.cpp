#include "watch/tree_watcher.h"

#include <exception>
#include <optional>
#include <unordered_map>
#include <utility>

#include "platform/dir_walk.h"
#include "platform/folder_notifier.h"
#include "platform/paths.h"
#include "scan/folder_scan.h"

namespace brackwen {
namespace {

// How long one wait for notices lasts; bounds how soon the thread sees a stop request.
constexpr std::chrono::milliseconds kWaitSlice{100};

}  // namespace

struct TreeWatcher::State {
  State(FolderNotifier notifier_in, std::vector<std::filesystem::path> roots_in,
        std::vector<std::filesystem::path> skip_in, Handler handler_in)
      : notifier(std::move(notifier_in)),
        roots(std::move(roots_in)),
        skip(std::move(skip_in)),
        walk(skip_walk_options(skip)),
        handler(std::move(handler_in)) {}

  // Watches `folder` and every folder below it, each before its entries are listed. Only a
  // root is followed when it is a link. Fails only on the watch limit (or, for a root, on any
  // error of its own watch); folders that vanish or cannot be read meanwhile are left out.
  Status watch_tree(const std::filesystem::path& folder, bool is_root) {
    if (is_root) {
      Result<int> watch = notifier.add(folder, /*follow_link=*/true);
      if (!watch) return fail(watch.error());
      folders[*watch] = folder;
    }
    std::optional<Error> limit;
    walk_tree(folder, walk, [&](const WalkEntry& entry) {
      if (entry.kind != WalkEntryKind::kFolder) return WalkStep::kContinue;
      Result<int> watch = notifier.add(entry.path, /*follow_link=*/entry.path == folder && is_root);
      if (watch) {
        folders[*watch] = entry.path;
      } else if (is_watch_limit_error(watch.error())) {
        limit = watch.error();
        return WalkStep::kStop;
      }
      return WalkStep::kContinue;
    });
    if (limit) return fail(*std::move(limit));
    return {};
  }

  bool skipped(const std::filesystem::path& path) const {
    return std::ranges::any_of(skip, [&](const auto& out) { return path_is_inside(path, out); });
  }

  // The folder `from` (and everything below it) now lies at `to`.
  void move_folders(const std::filesystem::path& from, const std::filesystem::path& to) {
    for (auto& [watch, path] : folders) {
      if (path_is_inside(path, from)) path = to / path.lexically_relative(from);
    }
  }

  // The folder `gone` (and everything below it) left the watched trees.
  void drop_folders(const std::filesystem::path& gone) {
    for (auto it = folders.begin(); it != folders.end();) {
      if (path_is_inside(it->second, gone)) {
        notifier.remove(it->first);
        it = folders.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Turns one batch of notices into paths; fails when a new folder cannot be watched.
  Result<std::vector<std::filesystem::path>> take(const std::vector<FolderNotice>& notices) {
    using Kind = FolderNotice::Kind;
    std::vector<std::filesystem::path> changed;
    std::unordered_map<uint32_t, std::filesystem::path> moved_out_folders;  // by rename cookie
    for (const FolderNotice& notice : notices) {
      if (notice.kind == Kind::kOverflow) {
        for (const auto& root : roots) {
          Status watched = watch_tree(root, /*is_root=*/true);
          if (!watched && is_watch_limit_error(watched.error())) return fail(watched.error());
          changed.push_back(root);
        }
        continue;
      }
      const auto folder = folders.find(notice.watch);
      if (folder == folders.end()) continue;
      if (notice.kind == Kind::kWatchGone) {
        folders.erase(folder);
        continue;
      }
      // A folder's own changes are also reported by name in its parent's watch.
      if (notice.name.empty()) continue;
      std::filesystem::path path = folder->second / notice.name;
      if (skipped(path)) continue;
      if (notice.is_folder && notice.kind == Kind::kMovedOut) {
        moved_out_folders[notice.cookie] = path;
      } else if (notice.is_folder && notice.kind == Kind::kMovedIn &&
                 moved_out_folders.contains(notice.cookie)) {
        move_folders(moved_out_folders[notice.cookie], path);
        moved_out_folders.erase(notice.cookie);
      } else if (notice.is_folder &&
                 (notice.kind == Kind::kCreated || notice.kind == Kind::kMovedIn)) {
        Status watched = watch_tree(path, /*is_root=*/false);
        if (!watched) return fail(watched.error());
      }
      changed.push_back(std::move(path));
    }
    // The other half of these renames lies outside every watched tree.
    for (const auto& [cookie, path] : moved_out_folders) drop_folders(path);
    return changed;
  }

  void run(const std::stop_token& stop) {
    try {
      while (!stop.stop_requested()) {
        Result<std::vector<FolderNotice>> notices = notifier.wait(kWaitSlice);
        if (!notices) {
          handler.failed(notices.error().wrap("reading folder changes"));
          return;
        }
        if (notices->empty()) continue;
        Result<std::vector<std::filesystem::path>> changed = take(*notices);
        if (!changed) {
          handler.failed(changed.error());
          return;
        }
        if (!changed->empty()) handler.changed(*std::move(changed));
      }
    } catch (const std::exception& error) {
      handler.failed(Error(fmt::format("the folder watcher stopped: {}", error.what())));
    }
  }

  FolderNotifier notifier;
  const std::vector<std::filesystem::path> roots;
  const std::vector<std::filesystem::path> skip;
  const WalkOptions walk;  // borrows skip
  const Handler handler;
  std::unordered_map<int, std::filesystem::path> folders;  // watch number -> current path
};

Result<std::unique_ptr<TreeWatcher>> TreeWatcher::start(std::vector<std::filesystem::path> roots,
                                                        std::vector<std::filesystem::path> skip,
                                                        Handler handler) {
  Result<FolderNotifier> notifier = FolderNotifier::create();
  if (!notifier) return fail(notifier.error());
  auto state = std::make_unique<State>(*std::move(notifier), std::move(roots), std::move(skip),
                                       std::move(handler));
  for (const auto& root : state->roots) {
    Status watched = state->watch_tree(root, /*is_root=*/true);
    if (!watched) return fail(watched.error());
  }
  try {
    return std::unique_ptr<TreeWatcher>(new TreeWatcher(std::move(state)));
  } catch (const std::system_error& error) {
    return fail(Error(error.what()).wrap("starting the folder watcher"));
  }
}

TreeWatcher::TreeWatcher(std::unique_ptr<State> state)
    : state_(std::move(state)),
      thread_([state = state_.get()](std::stop_token stop) { state->run(stop); }) {}

TreeWatcher::~TreeWatcher() = default;

}  // namespace brackwen
