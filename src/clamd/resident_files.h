// Where the resident ClamAV daemon's files lie, and its configuration text. Every path that the
// program hands the daemon comes from here.
//
// The daemon's configuration "clamd.conf" and its pid file "clamd.pid" (written by the program)
// lie in the engine folder (the data folder's "engine"). What the daemon itself creates or
// writes lies in a run folder of its own in the shared temporary folder (/tmp) that only this
// user can enter: its local socket "clamd.sock", its log "clamd.log", its console output
// "clamd.out" and its temporary folder "tmp". Two reasons put them there: the socket is the
// daemon's only door, so the folder around it decides who may knock (the socket alone, mode
// 0600, is the daemon's to set, after it has bound it); and Debian's AppArmor profile for clamd
// lets it create and write files under /tmp, not in the user's home (which it may only read;
// databases and configuration stay there). A short fixed folder also keeps the socket's path
// within the 107 bytes a socket address holds, whatever the data folder's length. Everything
// here is a pure function of its arguments; thread-safe.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace brackwen {

struct ResidentFiles {
  std::filesystem::path config;   // engine folder: clamd.conf
  std::filesystem::path pid;      // engine folder: clamd.pid
  std::filesystem::path run_dir;  // the run folder (mode 0700, this user's)
  std::filesystem::path socket;   // run folder: clamd.sock
  std::filesystem::path log;      // run folder: clamd.log
  std::filesystem::path output;   // run folder: clamd.out
  std::filesystem::path tmp;      // run folder: tmp (a folder)
};

// The daemon's files for `engine_dir`. The run folder is
// "/tmp/brackwen-clamd-{uid}-{digest}", with this user's numeric id and the first 6 bytes of
// the SHA-256 of `engine_dir`'s text as 12 lower-case hexadecimal digits, so that each data
// folder of each user has a daemon of its own.
ResidentFiles resident_files(const std::filesystem::path& engine_dir);

// The daemon's local socket for `engine_dir` (resident_files(engine_dir).socket), which start
// and stop remove.
std::filesystem::path resident_socket_path(const std::filesystem::path& engine_dir);

// The nine lines of clamd.conf, each ended by a line feed: listening only on the local socket
// of `files` (mode 0600), databases from `database_dir`, log and temporary folder from `files`.
// Fails with "{path} cannot go into the engine's configuration: it holds a line break" when a
// path contains a line feed or carriage return, which would add lines of its own.
Result<std::string> resident_config_text(const std::filesystem::path& database_dir,
                                         const ResidentFiles& files);

}  // namespace brackwen
