// The resident ClamAV daemon's files in the engine folder, and its configuration text.
//
// The engine folder (the data folder's "engine") holds the daemon's configuration "clamd.conf",
// its log "clamd.log", its console output "clamd.out", its pid file "clamd.pid" and its
// temporary folder "tmp". Everything here is a pure function of its arguments; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace brackwen {

// The loopback port the product's daemon listens on.
inline constexpr uint16_t kResidentPort = 47335;

struct ResidentFiles {
  std::filesystem::path config;  // clamd.conf
  std::filesystem::path log;     // clamd.log
  std::filesystem::path output;  // clamd.out
  std::filesystem::path pid;     // clamd.pid
  std::filesystem::path tmp;     // tmp (a folder)
};

// The paths of the daemon's files in `engine_dir`.
ResidentFiles resident_files(const std::filesystem::path& engine_dir);

// The daemon's local-socket path, which start and stop remove: `engine_dir`/"clamd.sock", or,
// when that path's text is 100 bytes or longer (too long for a socket address),
// "/tmp/brackwen-{}.sock" with the first 6 bytes of the SHA-256 of `engine_dir`'s text as 12
// lower-case hexadecimal digits.
std::filesystem::path resident_socket_path(const std::filesystem::path& engine_dir);

// The nine lines of clamd.conf, each ended by a line feed: listening on 127.0.0.1:`port`,
// databases from `database_dir`, log and temporary folder from `files`. Fails with
// "{path} cannot go into the engine's configuration: it holds a line break" when a path
// contains a line feed or carriage return, which would add lines of its own.
Result<std::string> resident_config_text(uint16_t port, const std::filesystem::path& database_dir,
                                         const ResidentFiles& files);

}  // namespace brackwen
