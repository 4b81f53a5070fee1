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
// databases and configuration stay there). A short folder name also keeps the socket's path
// within the 107 bytes a socket address holds, whatever the data folder's length.
//
// The run folder has a fresh name that no one could know beforehand, "/tmp/brackwen-clamd-"
// followed by six random characters, made when there is none, and its path is remembered in the
// engine folder's "clamd.run" so that the next scan finds the daemon that still runs there. A
// remembered folder is used only while it is still this user's own (mode 0700, not a link):
// another user who puts something at its name, or at any name, only makes the next start take
// another. Thread-safe; start and stop are what changes the folders (resident_engine.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brackwen {

// The start of every run folder's name in the shared temporary folder.
inline constexpr std::string_view kRunFolderPrefix = "brackwen-clamd-";

struct ResidentFiles {
  std::filesystem::path config;   // engine folder: clamd.conf
  std::filesystem::path pid;      // engine folder: clamd.pid
  std::filesystem::path run_dir;  // the run folder (mode 0700, this user's)
  std::filesystem::path socket;   // run folder: clamd.sock
  std::filesystem::path log;      // run folder: clamd.log
  std::filesystem::path output;   // run folder: clamd.out
  std::filesystem::path tmp;      // run folder: tmp (a folder)
};

// The daemon's files for the engine folder `engine_dir` and the run folder `run_dir`. A pure
// function of its arguments.
ResidentFiles resident_files(const std::filesystem::path& engine_dir,
                             const std::filesystem::path& run_dir);

// The engine folder's record of its run folder: "clamd.run", holding the folder's path.
std::filesystem::path run_folder_record(const std::filesystem::path& engine_dir);

// The daemon's files in the run folder that `engine_dir` remembers, when that folder is a
// folder of the shared temporary folder named as above and still passes
// check_user_only_folder(); none otherwise (no record, an unreadable one, a folder that is gone,
// a link, another user's, a mode other than 0700).
std::optional<ResidentFiles> current_resident_files(const std::filesystem::path& engine_dir);

// As current_resident_files(), and when there is none: a new run folder (make_fresh_user_only_
// folder in the shared temporary folder), remembered in "clamd.run" (written whole, the engine
// folder made when missing). Fails with "no run folder for the engine could be made in {temp}"
// caused by the system's error, or with the system's error of writing the record.
Result<ResidentFiles> prepare_resident_files(const std::filesystem::path& engine_dir);

// The nine lines of clamd.conf, each ended by a line feed: listening only on the local socket
// of `files` (mode 0600), databases from `database_dir`, log and temporary folder from `files`.
// Fails with "{path} cannot go into the engine's configuration: it holds a line break" when a
// path contains a line feed or carriage return, which would add lines of its own.
Result<std::string> resident_config_text(const std::filesystem::path& database_dir,
                                         const ResidentFiles& files);

}  // namespace brackwen
