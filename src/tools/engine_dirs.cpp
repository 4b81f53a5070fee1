/*
 * Builds the list with the given folder ahead of the one beside the program, so a search in list
 * order prefers the given one.
 */
#include "tools/engine_dirs.h"

#include "platform/executable_file.h"

namespace brackwen {

std::vector<std::filesystem::path> engine_dir_candidates(
    const std::optional<std::filesystem::path>& shipped) {
  std::vector<std::filesystem::path> dirs;
  if (shipped) dirs.push_back(*shipped);
  if (auto program = program_file_path(); program && program->has_parent_path()) {
    dirs.push_back(program->parent_path() / "engine");
  }
  return dirs;
}

}  // namespace brackwen
