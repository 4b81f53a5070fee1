#include "clamd/resident_files.h"

#include "base/digest.h"
#include "base/hex.h"
#include "base/utf8.h"
#include "platform/environment.h"
#include "platform/user_identity.h"

namespace brackwen {
namespace {

std::string short_digest_hex(std::string_view text) {
  const Sha256Digest digest = sha256(text);
  return to_hex(std::span(digest).first(6));
}

Status refuse_line_breaks(const std::filesystem::path& path) {
  if (path.native().find_first_of("\r\n") != std::string::npos) {
    return fail("{} cannot go into the engine's configuration: it holds a line break",
                display(path));
  }
  return {};
}

}  // namespace

ResidentFiles resident_files(const std::filesystem::path& engine_dir) {
  const std::filesystem::path run_dir =
      shared_temp_dir() / fmt::format("brackwen-clamd-{}-{}", effective_user_id(),
                                      short_digest_hex(engine_dir.native()));
  return ResidentFiles{.config = engine_dir / "clamd.conf",
                       .pid = engine_dir / "clamd.pid",
                       .run_dir = run_dir,
                       .socket = run_dir / "clamd.sock",
                       .log = run_dir / "clamd.log",
                       .output = run_dir / "clamd.out",
                       .tmp = run_dir / "tmp"};
}

std::filesystem::path resident_socket_path(const std::filesystem::path& engine_dir) {
  return resident_files(engine_dir).socket;
}

Result<std::string> resident_config_text(const std::filesystem::path& database_dir,
                                         const ResidentFiles& files) {
  for (const auto* path : {&database_dir, &files.log, &files.tmp}) {
    if (auto checked = refuse_line_breaks(*path); !checked) return fail(checked.error());
  }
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
