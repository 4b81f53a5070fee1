#include "state/data_home.h"

#include "base/data_folder.h"
#include "base/utf8.h"
#include "platform/environment.h"
#include "platform/file_status.h"

namespace brackwen {
namespace {

std::filesystem::path base_folder() {
  if (auto local = env_var_nonempty("LOCALAPPDATA")) return *local;
  if (auto xdg = env_var_nonempty("XDG_DATA_HOME")) return *xdg;
  if (auto home = env_var_nonempty("HOME")) return std::filesystem::path(*home) / ".local" / "share";
  if (auto profile = env_var_nonempty("USERPROFILE")) return *profile;
  return ".";
}

}  // namespace

std::filesystem::path data_home() {
  if (auto home = env_var_nonempty("BRACKWEN_HOME")) return *home;
  return base_folder() / kDefaultDataFolderName;
}

Status check_data_folder(const std::filesystem::path& home) {
  auto info = file_status_if_present(home, /*follow_links=*/true);
  if (!info || !*info || (*info)->kind == FileKind::kFolder) return {};
  return fail("data folder {} is not a folder; move that file away and start Brackwen again",
              display(home));
}

}  // namespace brackwen
