// ScanEngines: every detection engine loaded from the data folder, as one immutable set.
//
// load_engines builds a set in a fixed order (ClamAV database, YARA rules, own hash lists) and
// returns it with warning lines; nothing of a failed load survives. Once built, a set never
// changes: callers share it through shared_ptr<const ScanEngines>, any number of scans and the
// folder watch read it at once without locks, and a reload builds a new set. load_engines
// touches no shared state (the index file it may write is the signature index's business).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "clamav/signature_db.h"
#include "hashdb/digest_set.h"
#include "platform/folder_entries.h"
#include "yara/rule_folders.h"

namespace brackwen {

struct ScanEngines {
  DigestSet hash_lists;                      // every entry of every own hash list, in memory
  std::vector<std::string> hash_list_files;  // file name of each list read, in reading order
  std::optional<SignatureDb> clamav;         // none when no ClamAV database folder was used
  std::optional<YaraRules> yara;             // present whenever rule folders were given
};

// What load_engines is asked to load; the defaults load everything from the data folder.
struct LoadOptions {
  std::vector<std::filesystem::path> yara_dirs;   // rule folders or files; empty: db/yara
  std::vector<std::filesystem::path> hash_files;  // own hash lists; empty: every file of db/hashes
  std::optional<std::filesystem::path> clamav_dir;  // none: db/clamav when it holds a database
  bool explicit_only = false;  // nothing left empty or absent falls back to a default folder
  bool include_pua = false;    // load the potentially-unwanted-application databases too
  bool in_memory = false;      // read the ClamAV files into memory; no index file read or written
  // How a new index file is renamed into place (the tests' hard link stands for a file system
  // that refuses the system's no-replace rename).
  NoReplaceRename index_rename = NoReplaceRename::kSystemFlag;
};

struct LoadedEngines {
  ScanEngines engines;
  std::vector<std::string> warnings;  // all YARA warnings, then all hash-list warnings
};

// Loads the engines from the `db` folder of `data_home`. Fails when the ClamAV database or its
// index cannot be loaded, or when an own hash-list file cannot be read or is not UTF-8 text
// ("reading {path}" with the cause); rule files that fail only become warnings.
Result<LoadedEngines> load_engines(const std::filesystem::path& data_home,
                                   const LoadOptions& options);

// Zero to three summary lines: hash lists, ClamAV signatures, YARA rules, each when present.
std::vector<std::string> describe_engines(const ScanEngines& engines);

// Whether `folder` holds at least one ClamAV database file (by name: .cvd, .cld, .hdb, .hsb,
// .ndb, .mdb, .msb, any case); no when it cannot be listed.
bool has_database_files(const std::filesystem::path& folder);

}  // namespace brackwen
