#include "watch/tree_watcher.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/utf8.h"
#include "platform/dir_walk.h"
#include "platform/file_status.h"
#include "platform/folder_notifier.h"
#include "platform/os_error.h"
#include "platform/paths.h"

namespace brackwen {
namespace {

// How long one wait for notices lasts; bounds how soon the thread sees a stop request, and how
// often a root that went away is looked for again.
constexpr std::chrono::milliseconds kWaitSlice{100};

// One watched folder. A root holds its whole path as given; every other folder holds its name
// and the watch of the folder it lies in, so that a folder costs its own name whatever its depth
// and a rename changes one entry.
struct WatchedFolder {
  int parent = -1;  // -1 for a root
  std::string name;
  size_t root = 0;  // which root's tree it belongs to
};

enum class RootState {
  kWatched,  // its tree is watched
  kMissing,  // it went away; looked for again at every wait
  kRefused,  // not watched: it lies in a skipped folder, or it became a link (reported)
};

}  // namespace

struct TreeWatcher::State {
  State(FolderNotifier notifier_in, std::vector<std::filesystem::path> roots_in,
        std::vector<std::filesystem::path> skip_in, Handler handler_in)
      : notifier(std::move(notifier_in)),
        roots(std::move(roots_in)),
        skip(std::move(skip_in)),
        walk(skip_walk_options(skip)),
        handler(std::move(handler_in)),
        root_states(roots.size(), RootState::kMissing) {}

  // The folder's path beneath its root; none when its chain of folders is broken.
  std::optional<std::filesystem::path> relative_of(int watch) const {
    std::vector<const std::string*> names;
    for (int at = watch; names.size() <= folders.size();) {
      const auto folder = folders.find(at);
      if (folder == folders.end()) return std::nullopt;
      if (folder->second.parent < 0) break;
      names.push_back(&folder->second.name);
      at = folder->second.parent;
    }
    std::filesystem::path relative;
    for (auto name = names.rbegin(); name != names.rend(); ++name) relative /= **name;
    return relative;
  }

  // The folder's current path; none when its chain of folders is broken.
  std::optional<std::filesystem::path> path_of(int watch) const {
    std::vector<const std::string*> names;
    for (int at = watch; names.size() <= folders.size();) {
      const auto folder = folders.find(at);
      if (folder == folders.end()) return std::nullopt;
      names.push_back(&folder->second.name);
      if (folder->second.parent < 0) break;
      at = folder->second.parent;
    }
    std::string path;
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
      if (!path.empty() && path.back() != '/') path += '/';
      path += **name;
    }
    return std::filesystem::path(std::move(path));
  }

  void report(Error problem) const {
    if (handler.problem) handler.problem(std::move(problem));
  }

  // Watches the root `index` and its tree. Fails with the root's own error when the root cannot
  // be watched for any reason but the watch limit; a refused root and the watch limit are
  // reported as problems.
  Status watch_root(size_t index) {
    Result<HeldFolder> opened = HeldFolder::open(roots[index]);
    if (!opened) return fail(opened.error().wrap("watching {}", roots[index].string()));
    auto held = std::make_shared<const HeldFolder>(*std::move(opened));
    if (lies_in_left_out(walk, *held)) {
      root_states[index] = RootState::kRefused;
      report(Error(fmt::format("{} lies inside {}; not watched", display(roots[index]),
                               display(skip.front()))));
      return {};
    }
    Result<int> watch = notifier.add(*held, /*follow_link=*/true);
    if (!watch) {
      if (!is_watch_limit_error(watch.error())) return fail(watch.error());
      root_states[index] = RootState::kRefused;
      report(watch.error());
      return {};
    }
    folders[*watch] = {.parent = -1, .name = roots[index].native(), .root = index};
    root_watches[index] = *watch;
    held_roots[index] = std::move(held);
    root_states[index] = RootState::kWatched;
    watch_below(*watch);
    return {};
  }

  // The folder `relative` beneath the root `root`, held and watched; none when it cannot be
  // reached without a link or watched. The watch limit is reported.
  std::optional<int> watch_folder(size_t root, const std::filesystem::path& relative,
                                  bool& at_limit) {
    Result<HeldFolder> folder = held_roots[root]->folder(relative);
    if (!folder) return std::nullopt;
    return watch_held_folder(*folder, at_limit);
  }

  // As watch_folder(), for the folder held already.
  std::optional<int> watch_held_folder(const HeldFolder& folder, bool& at_limit) {
    if (std::ranges::find(walk.folders_left_out, folder.identity()) != walk.folders_left_out.end())
      return std::nullopt;
    Result<int> watch = notifier.add(folder, /*follow_link=*/false);
    if (!watch && is_watch_limit_error(watch.error())) {
      report(watch.error());
      at_limit = true;
    }
    if (!watch) return std::nullopt;
    return *watch;
  }

  // Watches every folder below the watched folder `top`, each before its entries are listed.
  // No link is followed. Folders that vanish or cannot be read meanwhile are left out; on the
  // watch limit the walk stops and the limit is reported.
  void watch_below(int top) {
    std::optional<std::filesystem::path> top_path = path_of(top);
    std::optional<std::filesystem::path> top_relative = relative_of(top);
    if (!top_path || !top_relative) return;
    const size_t root = folders[top].root;
    const HeldFolder& held = *held_roots[root];
    // The watches of the folders that hold the entry being visited, innermost last, each with
    // the length of its path (without a final separator); -1 for a folder left unwatched.
    std::string top_text = top_path->native();
    while (!top_text.empty() && top_text.back() == '/') top_text.pop_back();
    std::vector<std::pair<size_t, int>> open{{top_text.size(), top}};
    // The walk names each entry by the held root's path and the names beneath it, as path_of()
    // names the folders; its first entry is the top folder itself.
    bool first = true;
    // The folder watched last, held with the length of its path: a folder inside it (as every
    // next folder down a deep tree is) is opened from it, not from the root again.
    std::optional<std::pair<size_t, HeldFolder>> last;
    walk_tree_beneath(held, *top_relative, walk, [&](const WalkEntry& entry) {
      if (std::exchange(first, false) || entry.kind != FileKind::kFolder) {
        return WalkStep::kContinue;
      }
      const std::string& path = entry.path.native();
      const size_t parent_length = path.rfind('/');
      while (!open.empty() && open.back().first > parent_length) open.pop_back();
      if (open.empty() || open.back().first != parent_length) return WalkStep::kContinue;
      const int parent = open.back().second;
      bool at_limit = false;
      std::optional<int> watch;
      if (parent >= 0) {
        Result<HeldFolder> folder = last && last->first == parent_length
                                        ? last->second.folder(entry.path.filename())
                                        : [&]() -> Result<HeldFolder> {
          auto relative = path_below(held.path(), entry.path);
          if (!relative) return fail(os_error(EXDEV));
          return held.folder(*relative);
        }();
        if (folder) {
          watch = watch_held_folder(*folder, at_limit);
          last.reset();
          last.emplace(path.size(), *std::move(folder));
        }
      }
      if (at_limit) return WalkStep::kStop;
      open.emplace_back(path.size(), watch ? *watch : -1);
      if (watch) {
        folders[*watch] = {.parent = parent, .name = entry.path.filename().native(), .root = root};
      }
      return WalkStep::kContinue;
    });
  }

  // Watches the new folder `name` in the watched folder `parent`, and everything below it.
  void watch_new(int parent, const std::string& name) {
    std::optional<std::filesystem::path> path = path_of(parent);
    std::optional<std::filesystem::path> relative = relative_of(parent);
    if (!path || !relative || walk.leave_out(*path / name)) return;
    const size_t root = folders[parent].root;
    bool at_limit = false;
    std::optional<int> watch = watch_folder(root, *relative / name, at_limit);
    if (!watch) return;
    folders[*watch] = {.parent = parent, .name = name, .root = root};
    watch_below(*watch);
  }

  std::optional<int> child(int parent, const std::string& name) const {
    for (const auto& [watch, folder] : folders) {
      if (folder.parent == parent && folder.name == name) return watch;
    }
    return std::nullopt;
  }

  // Stops watching the folder `top` and every folder below it.
  void drop_tree(int top) {
    std::unordered_multimap<int, int> children;
    for (const auto& [watch, folder] : folders) children.emplace(folder.parent, watch);
    std::vector<int> pending{top};
    while (!pending.empty()) {
      const int watch = pending.back();
      pending.pop_back();
      auto [first, last] = children.equal_range(watch);
      for (auto it = first; it != last; ++it) pending.push_back(it->second);
      if (folders.erase(watch) > 0) notifier.remove(watch);
    }
  }

  // The root `index` no longer lies at its path (renamed away or deleted): its old tree is no
  // longer watched, since its notices would be reported under a path that now names something
  // else. What stands at the path now is looked at at once and after every wait.
  void lose_root(size_t index) {
    if (root_states[index] != RootState::kWatched) return;
    drop_tree(root_watches[index]);
    held_roots[index].reset();
    root_states[index] = RootState::kMissing;
  }

  // A missing root that is back: a folder is watched again and handed on to be walked; a link
  // is not followed and is reported.
  std::vector<WatchedPath> look_for_missing_roots() {
    std::vector<WatchedPath> back;
    for (size_t index = 0; index < roots.size(); ++index) {
      if (root_states[index] != RootState::kMissing) continue;
      Result<std::optional<FileStatus>> info = file_status_if_present(roots[index], false);
      if (!info || !info->has_value()) continue;
      if ((*info)->kind == FileKind::kLink) {
        root_states[index] = RootState::kRefused;
        report(Error(fmt::format("{} has become a link; not watched", display(roots[index]))));
      } else if ((*info)->kind == FileKind::kFolder) {
        Status watched = watch_root(index);
        if (!watched) continue;  // it went again meanwhile: looked for at the next wait
        if (root_states[index] == RootState::kWatched) {
          back.push_back({held_roots[index], roots[index]});
        }
      }
    }
    return back;
  }

  // Turns one batch of notices into paths.
  std::vector<WatchedPath> take(const std::vector<FolderNotice>& notices) {
    using Kind = FolderNotice::Kind;
    std::vector<WatchedPath> changed;
    // Folders renamed away, by rename cookie: their watch and name before the rename.
    std::unordered_map<uint32_t, std::pair<int, std::string>> moved_out_folders;
    for (const FolderNotice& notice : notices) {
      if (notice.kind == Kind::kOverflow) {
        for (size_t index = 0; index < roots.size(); ++index) {
          if (root_states[index] != RootState::kWatched) continue;
          watch_below(root_watches[index]);
          changed.push_back({held_roots[index], roots[index]});
        }
        continue;
      }
      const auto folder = folders.find(notice.watch);
      if (folder == folders.end()) continue;
      const bool is_root = folder->second.parent < 0;
      if (notice.kind == Kind::kMovedAway || notice.kind == Kind::kWatchGone) {
        if (is_root) {
          lose_root(folder->second.root);
        } else if (notice.kind == Kind::kWatchGone) {
          folders.erase(folder);
        }
        continue;
      }
      // A folder's own changes are also reported by name in its parent's watch.
      if (notice.name.empty()) continue;
      std::optional<std::filesystem::path> parent = path_of(notice.watch);
      if (!parent) continue;
      std::filesystem::path path = *parent / notice.name;
      if (walk.leave_out(path)) continue;
      if (notice.is_folder && notice.kind == Kind::kMovedOut) {
        moved_out_folders[notice.cookie] = {notice.watch, notice.name};
      } else if (notice.is_folder && notice.kind == Kind::kMovedIn &&
                 moved_out_folders.contains(notice.cookie)) {
        const auto [from, name] = moved_out_folders[notice.cookie];
        if (std::optional<int> moved = child(from, name)) {
          folders[*moved].parent = notice.watch;
          folders[*moved].name = notice.name;
        }
        moved_out_folders.erase(notice.cookie);
      } else if (notice.is_folder &&
                 (notice.kind == Kind::kCreated || notice.kind == Kind::kMovedIn)) {
        watch_new(notice.watch, notice.name);
      }
      changed.push_back({held_roots[folder->second.root], std::move(path)});
    }
    // The other half of these renames lies outside every watched tree.
    for (const auto& [cookie, from] : moved_out_folders) {
      if (std::optional<int> gone = child(from.first, from.second)) drop_tree(*gone);
    }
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
        std::vector<WatchedPath> changed = take(*notices);
        for (auto& root : look_for_missing_roots()) changed.push_back(std::move(root));
        if (!changed.empty()) handler.changed(std::move(changed));
      }
    } catch (const std::exception& error) {
      handler.failed(Error(fmt::format("the folder watcher stopped: {}", error.what())));
    }
  }

  FolderNotifier notifier;
  const std::vector<std::filesystem::path> roots;
  const std::vector<std::filesystem::path> skip;
  const WalkOptions walk;                          // borrows skip
  Handler handler;                                 // replaced once, before the thread starts
  std::unordered_map<int, WatchedFolder> folders;  // watch number -> folder
  std::vector<RootState> root_states;              // by root
  std::vector<int> root_watches = std::vector<int>(roots.size(), -1);  // by root, while watched
  // By root, while watched: the root held open, which every path of its tree is reached beneath.
  std::vector<std::shared_ptr<const HeldFolder>> held_roots =
      std::vector<std::shared_ptr<const HeldFolder>>(roots.size());
};

Result<std::unique_ptr<TreeWatcher>> TreeWatcher::start(std::vector<std::filesystem::path> roots,
                                                        std::vector<std::filesystem::path> skip,
                                                        Handler handler) {
  Result<FolderNotifier> notifier = FolderNotifier::create();
  if (!notifier) return fail(notifier.error());
  // Until the thread runs, problems are kept: with no root watched, the first is the failure.
  std::vector<Error> problems;
  Handler collecting = handler;
  collecting.problem = [&problems](Error error) { problems.push_back(std::move(error)); };
  auto state = std::make_unique<State>(*std::move(notifier), std::move(roots), std::move(skip),
                                       std::move(collecting));
  for (size_t index = 0; index < state->roots.size(); ++index) {
    Status watched = state->watch_root(index);
    if (!watched) return fail(watched.error());
  }
  if (std::ranges::none_of(state->root_states,
                           [](RootState root) { return root == RootState::kWatched; })) {
    if (problems.empty()) return fail("no folders to watch");
    return fail(problems.front());
  }
  state->handler = std::move(handler);
  for (Error& problem : problems) state->report(std::move(problem));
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
