#include "clamd/resident_files.h"

#include <openssl/evp.h>

#include <array>

#include "base/utf8.h"

namespace brackwen {
namespace {

// Socket addresses hold at most 108 bytes; paths from 100 bytes on move to /tmp.
constexpr std::size_t kMaxSocketPathBytes = 100;

std::string short_digest_hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  std::string hex;
  for (int i = 0; i < 6; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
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
  return ResidentFiles{.config = engine_dir / "clamd.conf",
                       .log = engine_dir / "clamd.log",
                       .output = engine_dir / "clamd.out",
                       .pid = engine_dir / "clamd.pid",
                       .tmp = engine_dir / "tmp"};
}

std::filesystem::path resident_socket_path(const std::filesystem::path& engine_dir) {
  std::filesystem::path beside = engine_dir / "clamd.sock";
  if (beside.native().size() < kMaxSocketPathBytes) return beside;
  return fmt::format("/tmp/brackwen-{}.sock", short_digest_hex(engine_dir.native()));
}

Result<std::string> resident_config_text(uint16_t port, const std::filesystem::path& database_dir,
                                         const ResidentFiles& files) {
  for (const auto* path : {&database_dir, &files.log, &files.tmp}) {
    if (auto checked = refuse_line_breaks(*path); !checked) return fail(checked.error());
  }
  return fmt::format(
      "# Written by Brackwen. Private to this app; not a system service.\n"
      "TCPSocket {}\n"
      "TCPAddr 127.0.0.1\n"
      "DatabaseDirectory {}\n"
      "Foreground yes\n"
      "LogFile {}\n"
      "TemporaryDirectory {}\n"
      "MaxThreads 4\n"
      "ConcurrentDatabaseReload no\n",
      port, database_dir.native(), files.log.native(), files.tmp.native());
}

}  // namespace brackwen
