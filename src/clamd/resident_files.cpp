/*
 * Names the daemon's files, remembers its run folder between runs and writes its configuration
 * text. The record on disk is the only memory of the run folder: it is read and checked again on
 * each call, so two calls can give different answers if the folder changed in between. A folder
 * that fails the checks is treated like a missing record, which leads prepare_resident_files() to
 * make a new one and replace the record.
 */
#include "clamd/resident_files.h"

#include <system_error>

#include "base/utf8.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/owned_folder.h"

namespace brackwen {
namespace {

// A run folder's name: the prefix and the six characters that mkdtemp fills in.
constexpr std::size_t kRunFolderNameBytes = kRunFolderPrefix.size() + 6;
// A record holds one path; anything longer is not one of ours.
constexpr uint64_t kMaxRecordBytes = 4096;

// The configuration holds one setting per line, so a folder named "db\nUser x" would end the first
// setting at "db" and add "User x" as another.
Status refuse_line_breaks(const std::filesystem::path& path) {
  if (path.native().find_first_of("\r\n") != std::string::npos) {
    return fail("{} cannot go into the engine's configuration: it holds a line break",
                display(path));
  }
  return {};
}

// The folder is later removed with all its contents, so the record's text must match exactly:
// directly in the temporary folder, with a name of 15 + 6 = 21 bytes. A trailing slash or line
// feed in the record fails this.
bool is_run_folder_name(const std::filesystem::path& run_dir) {
  const std::string name = run_dir.filename().native();
  return run_dir.parent_path() == shared_temp_dir() && name.size() == kRunFolderNameBytes &&
         name.starts_with(kRunFolderPrefix);
}

}  // namespace

// An empty `run_dir` turns the run folder's entries into relative names such as "clamd.sock";
// callers that pass one may use only `config` and `pid`.
ResidentFiles resident_files(const std::filesystem::path& engine_dir,
                             const std::filesystem::path& run_dir) {
  return ResidentFiles{.config = engine_dir / "clamd.conf",
                       .pid = engine_dir / "clamd.pid",
                       .run_dir = run_dir,
                       .socket = run_dir / "clamd.sock",
                       .log = run_dir / "clamd.log",
                       .output = run_dir / "clamd.out",
                       .tmp = run_dir / "tmp"};
}

std::filesystem::path run_folder_record(const std::filesystem::path& engine_dir) {
  return engine_dir / "clamd.run";
}

std::optional<ResidentFiles> current_resident_files(const std::filesystem::path& engine_dir) {
  auto recorded = read_data_file(run_folder_record(engine_dir), kMaxRecordBytes);
  if (!recorded) return std::nullopt;
  const std::filesystem::path run_dir(*recorded);
  // The name is tested first, so a recorded path elsewhere is not even looked up.
  if (!is_run_folder_name(run_dir) || !check_user_only_folder(run_dir)) return std::nullopt;
  return resident_files(engine_dir, run_dir);
}

Result<ResidentFiles> prepare_resident_files(const std::filesystem::path& engine_dir) {
  if (auto current = current_resident_files(engine_dir)) return *current;
  auto made = make_fresh_user_only_folder(shared_temp_dir(), kRunFolderPrefix);
  if (!made) {
    return fail(made.error().wrap("no run folder for the engine could be made in {}",
                                  display(shared_temp_dir())));
  }
  std::error_code error;
  std::filesystem::create_directories(engine_dir, error);
  if (error) return fail(os_error(error.value()));
  const std::filesystem::path record = run_folder_record(engine_dir);
  // A folder that could not be recorded is not handed out, since a later run could not find the
  // socket of a daemon in it.
  if (auto written = replace_file(record, engine_dir / ".clamd.run.tmp", made->native());
      !written) {
    return fail(written.error());
  }
  return resident_files(engine_dir, *made);
}

Result<std::string> resident_config_text(const std::filesystem::path& database_dir,
                                         const ResidentFiles& files) {
  // The socket needs no check of its own: it shares its folder with the log, and its file name is
  // fixed.
  for (const auto* path : {&database_dir, &files.log, &files.tmp}) {
    if (auto checked = refuse_line_breaks(*path); !checked) return fail(checked.error());
  }
  // "Foreground yes" keeps clamd from detaching into another process, so the pid of the started
  // child remains the daemon's; the pid file and the child handle depend on that.
  return fmt::format(
      "# Written by Brackwen. Private to this app; not a system service.\n"
      "LocalSocket {}\n"
      "LocalSocketMode 600\n"
      "DatabaseDirectory {}\n"
      "Foreground yes\n"
      "LogFile {}\n"
      "TemporaryDirectory {}\n"
      "MaxThreads 4\n"
      "ConcurrentDatabaseReload no\n",
      files.socket.native(), database_dir.native(), files.log.native(), files.tmp.native());
}

}  // namespace brackwen
