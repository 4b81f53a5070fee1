// The YARA part of the engine set: rule files gathered from folders and compiled into one set.
//
// Each file is compiled alone first, so that one broken file is left out with its reason and
// never spoils the shared set; the files that pass go into one compiler, each in a namespace of
// its own ("f{position}_{stem}"), so rule names may repeat across files.
//
// YaraRules is immutable once built and may be read from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/dir_walk.h"
#include "yara/yara_engine.h"

namespace brackwen {

struct YaraRules {
  std::vector<std::filesystem::path> files;  // compiled into `rules`, in compile order
  std::vector<std::pair<std::filesystem::path, std::string>> skipped;  // (file, reason), in order
  std::shared_ptr<const YaraRuleSet> rules;                            // null when no file compiled
  uint64_t rule_count = 0;  // rules in `rules`, private ones included
};

// Gathers the rule files of `entries` (a file is taken whatever its name; a folder is walked
// without following links, its rule files sorted by path) and compiles them. Never fails:
// every file that cannot be read or compiled is listed in `skipped` with the reason.
YaraRules compile_rule_folders(const std::vector<std::filesystem::path>& entries);

// As above, but first looks for the outcome saved in `saved_folder` for the same rule files
// (see saved_rule_set.h) and compiles nothing when it is there; otherwise compiles and saves
// the outcome there, unless a file could not be read. A failure to save only costs the next
// start its shortcut.
YaraRules compile_rule_folders(const std::vector<std::filesystem::path>& entries,
                               const std::filesystem::path& saved_folder);

}  // namespace brackwen
