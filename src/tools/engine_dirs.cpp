#include "tools/engine_dirs.h"

#include <mutex>

#include "platform/executable_file.h"

namespace brackwen {
namespace {

struct ConfiguredDir {
  std::mutex mutex;
  std::optional<std::filesystem::path> dir;  // guarded by mutex
};

ConfiguredDir& configured() {
  static ConfiguredDir instance;
  return instance;
}

}  // namespace

bool set_configured_engine_dir(std::filesystem::path dir) {
  ConfiguredDir& state = configured();
  std::lock_guard lock(state.mutex);
  if (state.dir) return false;
  state.dir = std::move(dir);
  return true;
}

std::optional<std::filesystem::path> configured_engine_dir() {
  ConfiguredDir& state = configured();
  std::lock_guard lock(state.mutex);
  return state.dir;
}

std::vector<std::filesystem::path> engine_dir_candidates() {
  std::vector<std::filesystem::path> dirs;
  if (auto dir = configured_engine_dir()) dirs.push_back(std::move(*dir));
  if (auto program = program_file_path(); program && program->has_parent_path()) {
    dirs.push_back(program->parent_path() / "engine");
  }
  return dirs;
}

}  // namespace brackwen
