/*
 * Picks the data folder's path from the environment and checks that nothing but a folder stands
 * there.
 */
#include "state/data_home.h"

#include "base/data_folder.h"
#include "base/utf8.h"
#include "platform/environment.h"
#include "platform/file_status.h"

namespace brackwen {

std::filesystem::path data_home() {
  if (auto home = env_var_nonempty("BRACKWEN_HOME")) return *home;
  return user_data_dir().value_or(".") / kDefaultDataFolderName;
}

Status check_data_folder(const std::filesystem::path& home) {
  auto info = file_status_if_present(home, /*follow_links=*/true);
  // Tested in this order so that `*info` is read only after a successful look-up and `kind` only
  // when something exists.
  if (!info || !*info || (*info)->kind == FileKind::kFolder) return {};
  return fail("data folder {} is not a folder; move that file away and start Brackwen again",
              display(home));
}

}  // namespace brackwen
