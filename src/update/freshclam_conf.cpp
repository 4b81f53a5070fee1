/*
 * Turns the two folders it is given into a freshclam.conf on disk. write_freshclam_conf() fills a
 * FreshclamConfig, freshclam_conf_text() checks and formats it, and only then are folders created
 * and the file written, so the order of these steps keeps a refused value from leaving traces. The
 * configuration and the log share one folder, so creating the file's parent also makes the place
 * the log goes.
 */
#include "update/freshclam_conf.h"

#include <system_error>

#include "base/data_folder.h"
#include "base/utf8.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/user_identity.h"

namespace brackwen {
namespace {

bool holds_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

Status create_folders(const std::filesystem::path& folder) {
  // A folder that already exists sets no error, so repeated runs pass through here unchanged. The
  // error_code overload reports a failed creation as a value instead of throwing.
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return fail(os_error(error.value()));
  return {};
}

// engine/freshclam.conf in the data folder.
std::filesystem::path freshclam_conf_path(const std::filesystem::path& data_home) {
  return DataFolder(data_home).engine() / "freshclam.conf";
}

// engine/freshclam.log in the data folder.
std::filesystem::path freshclam_log_path(const std::filesystem::path& data_home) {
  return DataFolder(data_home).engine() / "freshclam.log";
}

}  // namespace

Result<std::string> freshclam_conf_text(const FreshclamConfig& config) {
  // A missing owner is checked as an empty string, which passes, and its line is then left out
  // below.
  for (const std::string& value : {config.database_dir.native(), config.log_file.native(),
                                   config.database_owner.value_or("")}) {
    if (holds_line_break(value)) {
      return fail("{} holds a line break; it cannot go into freshclam.conf", to_utf8_lossy(value));
    }
  }
  std::string text = "# Written by Brackwen. Private to this app; not a system service.\n";
  text += "DatabaseDirectory " + config.database_dir.native() + "\n";
  text += "UpdateLogFile " + config.log_file.native() + "\n";
  text += "LogTime yes\n";
  text += fmt::format("DatabaseMirror {}\n", kClamavMirror);
  text += "Foreground yes\n";
  if (config.database_owner) text += "DatabaseOwner " + *config.database_owner + "\n";
  return text;
}

Result<std::filesystem::path> write_freshclam_conf(const std::filesystem::path& data_home,
                                                   const std::filesystem::path& database_dir) {
  FreshclamConfig config{.database_dir = database_dir, .log_file = freshclam_log_path(data_home)};
  // Without administrator rights the owner stays unset.
  if (running_as_administrator()) config.database_owner = effective_user_name();
  auto text = freshclam_conf_text(config);
  if (!text) return fail(text.error());
  const std::filesystem::path path = freshclam_conf_path(data_home);
  if (auto made = create_folders(path.parent_path()); !made) return fail(made.error());
  if (auto made = create_folders(database_dir); !made) return fail(made.error());
  if (auto written = write_file(path, *text); !written) return fail(written.error());
  return path;
}

}  // namespace brackwen
