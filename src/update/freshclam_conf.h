// freshclam.conf: the private configuration the ClamAV updater runs with.
//
// Written into the data folder's "engine" folder before every run. Paths are written as their
// bytes; a path holding a line break is refused, since it would add options of its own to the
// file (some of which run commands). When the program runs as the administrator the file also
// names the effective user as the database owner: freshclam started as root otherwise drops to
// its own user and can then no longer open the log file in the data folder.
//
// Plain functions; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brackwen {

// The mirror the updater downloads the ClamAV databases from.
inline constexpr std::string_view kClamavMirror = "database.clamav.net";

struct FreshclamConfig {
  std::filesystem::path database_dir;  // where the containers go (db/clamav)
  std::filesystem::path log_file;      // engine/freshclam.log
  // The user the updater keeps running as; none: the updater's own default.
  std::optional<std::string> database_owner;
};

// The configuration's lines, each ending in a line feed: the comment, DatabaseDirectory,
// UpdateLogFile, "LogTime yes", DatabaseMirror, "Foreground yes", then "DatabaseOwner {}" when
// an owner is given. Fails with "{path} holds a line break; it cannot go into freshclam.conf"
// when a path or the owner holds a carriage return or a line feed.
Result<std::string> freshclam_conf_text(const FreshclamConfig& config);

// Creates the "engine" folder and `database_dir` (with missing parents) and writes
// freshclam.conf for them, with the effective user as the database owner when the program runs
// as the administrator. Returns the file's path. Fails with freshclam_conf_text()'s error before
// anything is created, or with the system's error of the failing step.
Result<std::filesystem::path> write_freshclam_conf(const std::filesystem::path& data_home,
                                                   const std::filesystem::path& database_dir);

}  // namespace brackwen
