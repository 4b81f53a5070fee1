#include "state/data_folder_tidy.h"

#include <string>
#include <system_error>

#include "base/data_folder.h"
#include "platform/file_status.h"
#include "platform/folder_entries.h"
#include "platform/private_files.h"
#include "platform/process.h"
#include "quarantine/vault_folder.h"

namespace brackwen {
namespace {

// Whether `name` is a temporary file of the program's naming that no running writer owns: the
// sibling of a replace-by-rename ("{name}.tmp", "{name}.part") or of an index build
// ("{name}.tmp-{pid}", also with a further extension) whose process is gone.
bool is_leftover(const std::string& name) {
  if (name.ends_with(".tmp") || name.ends_with(".part")) return true;
  const std::size_t mark = name.rfind(".tmp-");
  if (mark == std::string::npos) return false;
  std::string pid = name.substr(mark + 5);
  pid = pid.substr(0, pid.find('.'));
  return !pid.empty() && pid.size() < 20 &&
         pid.find_first_not_of("0123456789") == std::string::npos &&
         !process_runs(std::stoull(pid));
}

void remove_leftovers(const std::filesystem::path& folder) {
  std::error_code error;
  for (std::filesystem::directory_iterator entries(folder, error), end; !error && entries != end;
       entries.increment(error)) {
    const std::filesystem::path& path = entries->path();
    if (!is_leftover(path.filename().native())) continue;
    if (auto status = file_status(path, /*follow_links=*/false);
        status && status->kind == FileKind::kRegular) {
      ignore_error(remove_file(path), "the next start tries again");
    }
  }
}

}  // namespace

void tidy_data_folder(const std::filesystem::path& data_home) {
  const DataFolder folder(data_home);
  // The data folder may be one the user named (BRACKWEN_HOME): it is tightened itself, and only
  // the program's own entries in it with what they hold.
  make_private(folder.root(), /*with_contents=*/false);
  for (const std::filesystem::path& entry :
       {folder.databases().parent_path(), folder.engine(), folder.reports(), folder.vault(),
        folder.settings_file(), folder.models(), folder.runtime_pid_file(),
        folder.runtime_log_file()}) {
    make_private(entry, /*with_contents=*/true);
  }
  for (const std::filesystem::path& place :
       {folder.root(), folder.reports(), folder.index(), folder.rules()}) {
    remove_leftovers(place);
  }
  std::error_code error;
  if (std::filesystem::is_directory(folder.vault(), error))
    ignore_error(vault_dir(data_home), "a vault that cannot be opened says so where it is used");
}

}  // namespace brackwen
